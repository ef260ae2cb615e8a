// Seeds the fuzz corpus with TIFFs from the test writer: every kind, both byte orders, and a
// few damaged ones.
#include <fstream>
#include <string>

#include "tiff_builder.h"

using namespace fixture;

namespace {
void save(const std::string& dir, const std::string& name, const Bytes& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    int n = 0;
    for (int bps : {8, 16})
        for (int spp : {1, 3})
            for (bool little : {true, false})
                for (int rps : {0, 1, 4}) {
                    Image image(10, 12, spp, bps, rps, little);
                    const Bytes file = imageTiff(image).build();
                    save(dir, "kind" + std::to_string(n++) + ".tif", file);
                    if (rps == 4) {
                        Bytes cut(file.begin(), file.begin() + long(file.size() / 2));
                        save(dir, "cut" + std::to_string(n) + ".tif", cut);
                    }
                }
    Image image(10, 10);
    TiffBuilder twoPages = imageTiff(image);
    twoPages.nextDirectory().set(256, LONG, {20}).loopTo(0);
    save(dir, "loop.tif", twoPages.build());
    return 0;
}
