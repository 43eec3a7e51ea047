// A stand-in for JUCE's build helper: the packaged one needs a newer C library
// than Debian 12 has. JUCE's CMake only asks it for binary data on Linux (the
// web view's helper program that plug-ins embed), so that is all it does.
//
//   juceaide binarydata <namespace> <header name> <output folder> <file listing the inputs>
//
// Writes <output folder>/<header name> and BinaryData1.cpp, with one
// `const char* <name>` and `const int <name>Size` per input file.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace
{
std::string variableName (const std::string& path)
{
    auto name = path.substr (path.find_last_of ('/') + 1);
    std::string out;
    for (auto c : name)
        out += std::isalnum (static_cast<unsigned char> (c)) ? c : '_';
    if (out.empty() || std::isdigit (static_cast<unsigned char> (out[0])))
        out = "_" + out;
    return out;
}

bool readAll (const std::string& path, std::string& data)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return false;
    data.assign (std::istreambuf_iterator<char> (in), {});
    return true;
}

bool writeIfChanged (const std::string& path, const std::string& text)
{
    std::string old;
    if (readAll (path, old) && old == text)
        return true;
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool> (out);
}

int binaryData (const std::string& ns, const std::string& headerName,
                const std::string& outDir, const std::string& listFile)
{
    std::string listing;
    if (! readAll (listFile, listing))
    {
        std::cerr << "juceaide: cannot read " << listFile << "\n";
        return 1;
    }

    std::vector<std::string> inputs;
    std::istringstream lines (listing);
    for (std::string line; std::getline (lines, line);)
    {
        std::istringstream items (line);
        for (std::string item; std::getline (items, item, ';');)
            if (! item.empty())
                inputs.push_back (item);
    }

    std::ostringstream header, source;
    header << "#pragma once\n\nnamespace " << ns << "\n{\n";
    source << "#include \"" << headerName << "\"\n\nnamespace " << ns << "\n{\n";

    for (const auto& input : inputs)
    {
        std::string data;
        if (! readAll (input, data))
        {
            std::cerr << "juceaide: cannot read " << input << "\n";
            return 1;
        }

        const auto name = variableName (input);
        header << "    extern const char* " << name << ";\n"
               << "    const int " << name << "Size = " << data.size() << ";\n";

        source << "static const unsigned char " << name << "_data[] = {";
        for (size_t i = 0; i < data.size(); ++i)
            source << ((i % 32) == 0 ? "\n" : "") << static_cast<unsigned> (static_cast<unsigned char> (data[i])) << ',';
        source << "0 };\nconst char* " << name << " = reinterpret_cast<const char*> (" << name << "_data);\n\n";
    }

    header << "}\n";
    source << "}\n";

    const auto dir = outDir.empty() || outDir.back() == '/' ? outDir : outDir + "/";
    if (! writeIfChanged (headerName.find ('/') != std::string::npos ? headerName : dir + headerName, header.str())
        || ! writeIfChanged (dir + "BinaryData1.cpp", source.str()))
    {
        std::cerr << "juceaide: cannot write into " << outDir << "\n";
        return 1;
    }
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const std::vector<std::string> args (argv + 1, argv + argc);

    if (args.size() == 5 && args[0] == "binarydata")
        return binaryData (args[1], args[2], args[3], args[4]);

    std::cerr << "juceaide: only 'binarydata <namespace> <header> <folder> <list>' is supported here\n";
    return 1;
}
