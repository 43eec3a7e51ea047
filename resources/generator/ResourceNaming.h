#pragma once

// Naming and hashing rules shared by the resource generator and its tests.
// The lookup in the generated source repeats hashResourceName's arithmetic.

#include <cstdint>
#include <string>

namespace kestrune::resources
{
// The file's own name: the text after the last '/' (or '\').
inline std::string fileNameOf (const std::string& path)
{
    const auto slash = path.find_last_of ("/\\");
    return slash == std::string::npos ? path : path.substr (slash + 1);
}

// Every '.' becomes '_'; any other character that is not an ASCII letter,
// digit or '_' is dropped ("master-bridge.js" -> "masterbridge_js").
inline std::string resourceNameFor (const std::string& fileName)
{
    std::string r;
    for (char c : fileName)
    {
        if (c == '.')
            r += '_';
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
            r += c;
    }
    return r;
}

// hash = hash * 31 + byte, bytes taken as signed, wrapping 32-bit arithmetic.
inline int32_t hashResourceName (const std::string& name)
{
    uint32_t hash = 0;
    for (char c : name)
        hash = 31u * hash + static_cast<uint32_t> (static_cast<int32_t> (static_cast<signed char> (c)));
    return static_cast<int32_t> (hash);
}
} // namespace kestrune::resources
