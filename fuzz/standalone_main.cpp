// A main for the fuzz targets without libFuzzer: runs LLVMFuzzerTestOneInput once on each file
// named (a folder stands for every file in it), so that kept crash inputs and the seed corpus
// run as ordinary tests in every build.

#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *pArgc, char ***pArgv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize);

// RunFile: one input from the file at sPath; false when it cannot be read.
static bool
RunFile(const std::string &sPath)
{
    std::ifstream file(sPath, std::ios::binary);
    if (!file)
        return false;
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

int
main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    int nRun = 0;
    for (int i = 1; i < argc; i++)
    {
        std::error_code ec;
        if (std::filesystem::is_directory(argv[i], ec))
        {
            std::vector<std::string> paths;
            for (const auto &entry : std::filesystem::directory_iterator(argv[i], ec))
                if (entry.is_regular_file())
                    paths.push_back(entry.path().string());
            for (const std::string &sPath : paths)
                nRun += RunFile(sPath) ? 1 : 0;
        }
        else if (!RunFile(argv[i]))
        {
            fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
            return 1;
        }
        else
            nRun++;
    }
    printf("%d inputs ran\n", nRun);
    return 0;
}
