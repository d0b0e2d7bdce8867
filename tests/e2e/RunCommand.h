#pragma once

#include <string>
#include <vector>

// One run of a program for a test: standard input given, standard output and error collected.
struct CommandResult
{
    int mExitCode = -1;
    std::string mOut;
    std::string mErr;
};

// Runs the program (an absolute path) with the arguments, feeding it the input and waiting for
// it to end. Throws the framework's exception when it cannot be started.
CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "");
