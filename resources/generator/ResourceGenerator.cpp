// Turns a list of web files into a C++ source pair that stores each file as a
// byte array, with parallel name lists and a hash switch that finds an array
// by its resource name. The output matches the layout that the page hosts
// look up (BinaryData::getNamedResource, namedResourceList, originalFilenames).
//
// Usage:
//   kestrune-resgen --header <out.h> --source <out.cpp> [--namespace BinaryData]
//                   <file> [<file> ...]
// Every input is stored under its own file name; the order of the arguments is
// the order of the name lists. Any problem (missing input, two inputs with the
// same file name or resource name, two names with the same hash) stops the
// build with a message naming the file.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ResourceNaming.h"

namespace
{
struct Input
{
    std::string path;
    std::string fileName;
    std::string resourceName;
    std::vector<unsigned char> bytes;
};

int fail (const std::string& message)
{
    std::cerr << "kestrune-resgen: error: " << message << "\n";
    return 1;
}

bool readWholeFile (const std::string& path, std::vector<unsigned char>& out)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return false;
    out.assign (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>());
    return ! in.bad();
}

// Writes the file only when its content changed, so an unchanged web file
// set does not force the stored arrays to compile again.
bool writeIfChanged (const std::string& path, const std::string& content)
{
    {
        std::ifstream in (path, std::ios::binary);
        if (in)
        {
            std::string old ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
            if (old == content)
                return true;
        }
    }
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool> (out);
}

std::string cString (const std::string& s)
{
    std::string r = "\"";
    for (unsigned char c : s)
    {
        if (c == '"' || c == '\\')
            r += '\\', r += static_cast<char> (c);
        else if (c < 0x20 || c >= 0x7f)
        {
            char buf[8];
            std::snprintf (buf, sizeof buf, "\\%03o", c);
            r += buf;
        }
        else
            r += static_cast<char> (c);
    }
    return r + "\"";
}

std::string hex32 (int32_t v)
{
    char buf[16];
    std::snprintf (buf, sizeof buf, "0x%08x", static_cast<uint32_t> (v));
    return buf;
}
} // namespace

int main (int argc, char** argv)
{
    std::string headerPath, sourcePath, ns = "BinaryData";
    std::vector<Input> inputs;

    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        auto value = [&] (std::string& target) {
            if (i + 1 >= argc)
                return false;
            target = argv[++i];
            return true;
        };

        if (arg == "--header") { if (! value (headerPath)) return fail ("--header needs a path"); }
        else if (arg == "--source") { if (! value (sourcePath)) return fail ("--source needs a path"); }
        else if (arg == "--namespace") { if (! value (ns)) return fail ("--namespace needs a name"); }
        else if (arg.rfind ("--", 0) == 0) return fail ("unknown option " + arg);
        else
        {
            Input in;
            in.path = arg;
            in.fileName = kestrune::resources::fileNameOf (arg);
            in.resourceName = kestrune::resources::resourceNameFor (in.fileName);
            inputs.push_back (std::move (in));
        }
    }

    if (headerPath.empty() || sourcePath.empty())
        return fail ("both --header and --source are required");
    if (inputs.empty())
        return fail ("no input files");

    for (size_t i = 0; i < inputs.size(); ++i)
    {
        auto& in = inputs[i];
        if (in.resourceName.empty())
            return fail ("file name gives an empty resource name: " + in.path);
        if (! readWholeFile (in.path, in.bytes))
            return fail ("cannot read web file " + in.path);

        for (size_t j = 0; j < i; ++j)
        {
            const auto& other = inputs[j];
            if (other.fileName == in.fileName)
                return fail ("two stored files share the file name " + in.fileName + ": " + other.path + " and " + in.path);
            if (other.resourceName == in.resourceName)
                return fail ("two stored files share the resource name " + in.resourceName + ": " + other.path + " and " + in.path);
            if (kestrune::resources::hashResourceName (other.resourceName) == kestrune::resources::hashResourceName (in.resourceName))
                return fail ("resource names " + other.resourceName + " and " + in.resourceName + " have the same hash");
        }
    }

    std::string headerName = kestrune::resources::fileNameOf (headerPath);

    std::ostringstream h;
    h << "// Generated by kestrune-resgen from the web files. Do not edit.\n#pragma once\n\n"
      << "namespace " << ns << "\n{\n";
    for (const auto& in : inputs)
        h << "    extern const char* " << in.resourceName << ";\n"
          << "    const int " << in.resourceName << "Size = " << in.bytes.size() << ";\n\n";
    h << "    // Number of stored files.\n"
      << "    const int namedResourceListSize = " << inputs.size() << ";\n\n"
      << "    // Resource names, in the order the files were given.\n"
      << "    extern const char* namedResourceList[];\n\n"
      << "    // File names, parallel to namedResourceList.\n"
      << "    extern const char* originalFilenames[];\n\n"
      << "    // The stored bytes for a resource name, or nullptr (and size 0) when unknown.\n"
      << "    const char* getNamedResource (const char* resourceNameUTF8, int& dataSizeInBytes);\n\n"
      << "    // The file name for a resource name, or nullptr when unknown.\n"
      << "    const char* getNamedResourceOriginalFilename (const char* resourceNameUTF8);\n"
      << "}\n";

    std::ostringstream s;
    s << "// Generated by kestrune-resgen from the web files. Do not edit.\n\n"
      << "#include \"" << headerName << "\"\n\n#include <cstring>\n\n"
      << "namespace " << ns << "\n{\n\n";

    for (size_t i = 0; i < inputs.size(); ++i)
    {
        const auto& in = inputs[i];
        s << "// " << in.fileName << "\n"
          << "static const unsigned char storedFile" << i << "[] = {";
        // A trailing zero byte that the size does not count, so text files can
        // be read as C strings.
        for (size_t b = 0; b <= in.bytes.size(); ++b)
        {
            if (b % 40 == 0)
                s << "\n";
            s << (b < in.bytes.size() ? static_cast<unsigned> (in.bytes[b]) : 0u) << ',';
        }
        s << "};\n\n";
    }

    s << "const char* getNamedResource (const char* resourceNameUTF8, int& numBytes)\n{\n"
      << "    unsigned int hash = 0;\n\n"
      << "    if (resourceNameUTF8 != nullptr)\n"
      << "        while (*resourceNameUTF8 != 0)\n"
      << "            hash = 31u * hash + static_cast<unsigned int> (static_cast<int> (static_cast<signed char> (*resourceNameUTF8++)));\n\n"
      << "    switch (static_cast<int> (hash))\n    {\n";
    for (size_t i = 0; i < inputs.size(); ++i)
    {
        const auto& in = inputs[i];
        s << "        case static_cast<int> (" << hex32 (kestrune::resources::hashResourceName (in.resourceName)) << "u): numBytes = "
          << in.bytes.size() << "; return reinterpret_cast<const char*> (storedFile" << i << ");\n";
    }
    s << "        default: break;\n    }\n\n    numBytes = 0;\n    return nullptr;\n}\n\n";

    s << "const char* namedResourceList[] =\n{\n";
    for (const auto& in : inputs)
        s << "    " << cString (in.resourceName) << ",\n";
    s << "};\n\nconst char* originalFilenames[] =\n{\n";
    for (const auto& in : inputs)
        s << "    " << cString (in.fileName) << ",\n";
    s << "};\n\n";

    s << "const char* getNamedResourceOriginalFilename (const char* resourceNameUTF8)\n{\n"
      << "    if (resourceNameUTF8 == nullptr)\n        return nullptr;\n\n"
      << "    for (unsigned int i = 0; i < sizeof (namedResourceList) / sizeof (namedResourceList[0]); ++i)\n"
      << "        if (std::strcmp (namedResourceList[i], resourceNameUTF8) == 0)\n"
      << "            return originalFilenames[i];\n\n"
      << "    return nullptr;\n}\n\n";

    for (size_t i = 0; i < inputs.size(); ++i)
        s << "const char* " << inputs[i].resourceName << " = reinterpret_cast<const char*> (storedFile" << i << ");\n";

    s << "\n} // namespace " << ns << "\n";

    if (! writeIfChanged (headerPath, h.str()))
        return fail ("cannot write " + headerPath);
    if (! writeIfChanged (sourcePath, s.str()))
        return fail ("cannot write " + sourcePath);
    return 0;
}
