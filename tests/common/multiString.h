#pragma once
// A REG_MULTI_SZ (or an environment block) of strings, as the registry hands
// it over: each string ended by a NUL, one more NUL at the end.

#include <string>
#include <vector>

inline std::string multiString(const std::vector<std::string>& strings)
{
    std::string list;
    for (const std::string& s : strings) {
        list += s;
        list.push_back('\0');
    }
    list.push_back('\0');
    return list;
}
