// Program started by the process tests.
//   args <file> <arguments...>  writes the arguments to <file>, one per line
//   fifo <fifo> <arguments...>  writes the arguments to the FIFO, one per line
//   block <fifo>                reads the FIFO until its writer closes it, then ends
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    if (mode == "args" || mode == "fifo") {
        std::string text;
        for (int i = 3; i < argc; ++i) text += std::string(argv[i]) + "\n";
        std::ofstream out(argv[2], std::ios::binary);
        out << text;
        return out ? 0 : 1;
    }
    if (mode == "block") {
        std::ifstream in(argv[2], std::ios::binary);
        std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return 0;
    }
    return 2;
}
