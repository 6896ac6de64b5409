#pragma once
// A dictionary file cut short after each of its lines, as a copy that stopped being written, and
// the key a refused load names.
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace handler_test {

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text after its first 0, 1, ... lines, each with its line end, up to the whole text.
inline std::vector<std::string> cutsAtEveryLine(const std::string& text) {
    std::vector<std::string> cuts{std::string()};
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', end + 1))
        cuts.push_back(text.substr(0, end + 1));
    if (!text.empty() && text.back() != '\n') cuts.push_back(text);
    return cuts;
}

// The last line of a cut, to name it.
inline std::string lastLine(const std::string& cut) {
    const std::size_t end = cut.find_last_not_of("\r\n");
    if (end == std::string::npos) return "(nothing)";
    const std::size_t begin = cut.find_last_of('\n', end);
    return cut.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin == std::string::npos ? 0 : begin + 1));
}

// Section and key of a problem "[SECTION] KEY is ...".
inline std::pair<std::string, std::string> namedKey(const std::string& problem) {
    const std::size_t close = problem.find("] ");
    const std::size_t is = problem.find(" is ", close);
    if (problem.empty() || problem[0] != '[' || close == std::string::npos || is == std::string::npos) return {};
    return {problem.substr(1, close - 1), problem.substr(close + 2, is - close - 2)};
}

}  // namespace handler_test
