#include "tests/e2e/RunCommand.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <csignal>
#include <future>

CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input)
{
    // A program that ends without reading its input must not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    Poco::Pipe in;
    Poco::Pipe out;
    Poco::Pipe err;
    Poco::ProcessHandle handle = Poco::Process::launch(program, args, &in, &out, &err);
    {
        Poco::PipeOutputStream stream(in);
        stream << input;
    }
    in.close();
    // Both outputs are drained at once, so that neither fills its pipe while the other is read.
    auto readAll = [](Poco::Pipe& pipe) {
        Poco::PipeInputStream stream(pipe);
        std::string text;
        Poco::StreamCopier::copyToString(stream, text);
        return text;
    };
    std::future<std::string> errText = std::async(std::launch::async, readAll, std::ref(err));
    CommandResult result;
    result.mOut = readAll(out);
    result.mErr = errText.get();
    result.mExitCode = handle.wait();
    return result;
}
