#pragma once

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <string>

// The "--name=value" arguments of a small bench tool: each known name's handler gets the text
// behind "=". Returns false for an argument that is not one of them (the tool then prints its
// help).
inline bool parseBenchOptions(int argc, char** argv,
                              const std::map<std::string, std::function<void(const char*)>>& handlers)
{
    for (int i = 1; i < argc; ++i)
    {
        const char* arg = argv[i];
        const char* equals = std::strchr(arg, '=');
        const auto handler = equals ? handlers.find(std::string(arg, equals + 1)) : handlers.end();
        if (handler == handlers.end())
            return false;
        handler->second(equals + 1);
    }
    return true;
}

// The entry of a small bench tool: parses its arguments (a bad one prints the help and gives 2),
// then runs it; an exception is printed with the tool's name and gives 1.
template <class Options>
int runBenchTool(int argc, char** argv, const char* name, const char* help,
                 bool (*parse)(int, char**, Options&), int (*run)(const Options&))
{
    Options options;
    if (!parse(argc, argv, options))
    {
        std::fputs(help, stderr);
        return 2;
    }
    try
    {
        return run(options);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}
