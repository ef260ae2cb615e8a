// The command line, the scan's verdict and the image checks, run as the export plug-in runs us.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "test_support.h"

using namespace fixture;

namespace {

// The path in the usage line is the one the tests start the program by, so the text has to be
// built at run time.
const std::string kUsage = "Usage: " + programPath() + " -bi out-bit-depth in-file out-file\n";

// A scratch directory with one good input in it. `dir` is declared first because members are
// destroyed in reverse order, so it outlasts the paths that point into it.
struct Files {
    WorkDir dir;
    Image image;
    std::string tif, dpx;
    Files() {
        tif = dir.write("in.tif", imageTiff(image).build());
        // Just a path: no file is made here, so tests can tell from its absence that a refused run
        // wrote nothing.
        dpx = dir.path("out.dpx");
    }
    std::string infoLines(const Image& im, int endian = 2) const {
        // There is no separator between the path and "endianOrder" because the program prints
        // none; a line break added here would make the comparisons of standard output fail.
        return "File name: " + tif + "endianOrder: " + std::to_string(endian) +
               "\nFile dim: " + std::to_string(im.width) + "x" + std::to_string(im.height) +
               " spp " + std::to_string(im.spp) + " bps " + std::to_string(im.bps) + "\n";
    }
};

TEST(CommandLine, MalformedLinesGiveTheUsageLine) {
    Files f;
    // Options are read up to the first argument without a dash, and -bi takes the next argument as
    // its value. Two paths must follow, no more and no fewer, so a -bi after them counts as
    // surplus.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-bi", "10"},
        {"-bi", "10", f.tif},   // no output path
        {"-bi"},                // a value is missing
        {f.tif, f.dpx, "-bi"},  // options only before the input path
        {"-bi", "10", f.tif, f.dpx, "extra"},
        {"-x", "-bi", "10", f.tif, f.dpx},  // any other option, even with a good -bi
        {"-bi", "10", "-x", f.tif, f.dpx},
        {"--bi", "10", f.tif, f.dpx},
        {"-", "10", f.tif, f.dpx},
        {"-bi", "10", "-in.tif", f.dpx},  // a dash-led input path is an option
    };
    for (const auto& args : cases) {
        const RunResult run = runProgram(args);
        // 254 stands for a line of the wrong shape; a well-formed line with a bad depth ends with
        // 255, as the next test expects. The input is a valid TIFF, so nothing but the arguments
        // can cause the refusal.
        EXPECT_EQ(run.status, 254) << testing::PrintToString(args);
        EXPECT_EQ(run.err, kUsage);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(exists(f.dpx));
    }
}

TEST(CommandLine, BitDepthIsCheckedAfterTheWholeLine) {
    Files f;
    const std::string missing = "Output bit depth must be supplied with -bi option\n";
    const std::string invalid = "Output bit depth must be 10, 12 or 16\n";
    // A depth of -1 gives the same message as no -bi at all. The two long numbers are chosen to
    // pass if cut to 32 bits: 4294967306 - 4294967296 = 10, and -4294967286 + 4294967296 = 10.
    // "0x10" is refused because the number is read in decimal and stops at the x, leaving 0.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{f.tif, f.dpx}, missing},
        {{"-bi", "-1", f.tif, f.dpx}, missing},
        {{"-bi", "8", f.tif, f.dpx}, invalid},
        {{"-bi", "word", f.tif, f.dpx}, invalid},
        {{"-bi", "0x10", f.tif, f.dpx}, invalid},
        {{"-bi", "", f.tif, f.dpx}, invalid},
        {{"-bi", "16", "-bi", "8", f.tif, f.dpx}, invalid},
        {{"-bi", "4294967306", f.tif, f.dpx}, invalid},  // wraps to 10 in 32 bits
        {{"-bi", "-4294967286", f.tif, f.dpx}, invalid},
        {{"-bi", "99999999999999999999999", f.tif, f.dpx}, invalid},
    };
    for (const auto& [args, message] : cases) {
        const RunResult run = runProgram(args);
        EXPECT_EQ(run.status, 255) << testing::PrintToString(args);
        EXPECT_EQ(run.err, message) << testing::PrintToString(args);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(exists(f.dpx));
    }
}

TEST(CommandLine, AcceptedForms) {
    Files f;
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int depth;
    };
    const std::string dashOut = f.dir.path("-out.dpx");
    // The value may have a blank or a plus sign before its digits and other text after them, as "
    // +12" and "10abc" show: what counts is the number at its start.
    const std::vector<Case> cases = {
        {{"-bi", "12", "-bi", "16", f.tif, f.dpx}, f.dpx, 16},  // the last -bi wins
        {{"-bi", "10abc", f.tif, f.dpx}, f.dpx, 10},
        {{"-bi", " +12", f.tif, f.dpx}, f.dpx, 12},
        {{"-bi", "10", f.tif, dashOut}, dashOut, 10},  // a dash-led output path is a path
    };
    for (const Case& c : cases) {
        const RunResult run = runProgram(c.args);
        EXPECT_EQ(run.status, 0) << testing::PrintToString(c.args) << run.err;
        EXPECT_EQ(run.out, f.infoLines(f.image));
        const Bytes dpx = readFile(c.out);
        // Stops the test on a short or absent file, which the index below would otherwise read
        // past. Byte 803 of a DPX header is the bit depth of the first image element, so it shows
        // which -bi took effect.
        ASSERT_GE(dpx.size(), 8192u);
        EXPECT_EQ(dpx[803], c.depth);
    }
}

// Each with the reason on the line before the message: the system's, or what the file is.
TEST(Scan, UnreadableInputsAreRefusedWithoutInformationLines) {
    WorkDir dir;
    const std::string missing = dir.path("missing.tif");
    // The first bytes decide what the file is, not its name: this input and the others here end in
    // .tif. The expected "ffffffd8" below is the second byte, 0xD8, taken as a signed char (-40)
    // and printed as a 32-bit hexadecimal number.
    const std::string jpeg = dir.write("photo.tif", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16});
    const std::string png = dir.write("drawing.tif", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
    // Version 43 with offsets of 4 bytes: neither a classic TIFF nor a BigTIFF.
    const std::string bigTiff = dir.write("big.tif", {'I', 'I', 43, 0, 4, 0, 0, 0});
    const std::string cut = dir.write("cut.tif", {'M', 'M', 0});
    const std::string text = dir.write("notes.tif", {'n', 'o', 't', 'e', 's'});
    const std::string empty = dir.write("empty.tif", {});
    const std::string out = dir.path("out.dpx");
    struct Case {
        // An empty `reason` likewise leaves its text unchecked, but a "Reason: " line must still
        // be there.
        std::string in, diagnostics, reason;  // diagnostics "": not looked at
    };
    const std::string opened = "getTiffInfo - filename: ";
    const std::vector<Case> cases = {
        // Windows words the system's reasons its own way.
        {missing, opened + missing + "  \ngetTiffInfo could not open: " + missing + "  \n",
         onWindows() ? "" : "No such file or directory"},
        {jpeg, opened + jpeg + "  \nEndian order: ffffffd8  \n",
         "The file is a JPEG picture, not a TIFF"},
        {png, "", "The file is a PNG picture, not a TIFF"},
        {bigTiff, scanLines(bigTiff, true),
         "It starts as a TIFF, but is neither version 42 (TIFF) nor 43 with 8-byte offsets "
         "(BigTIFF)"},
        {cut, "", "The file ends within the 8 bytes of a TIFF's header"},
        {text, "", "The file does not start as a TIFF (\"II\" or \"MM\", then 42 or 43)"},
        {empty, opened + empty + "  \nEndian order: 0  \n", "The file is empty"},
    };
    for (const Case& c : cases) {
        const RunResult run = runProgram({"-bi", "10", c.in, out});
        EXPECT_EQ(run.status, 44) << c.in;
        // Splits standard error in two: the scan's own lines before this point, the reason and the
        // final message from it on. The search runs from the end because the reason comes after
        // the scan's lines.
        const std::size_t at = run.err.rfind("Reason: ");
        // Has to stop the test, since substr() throws when it is given npos as a start.
        ASSERT_NE(at, std::string::npos) << c.in;
        if (!c.reason.empty()) {
            EXPECT_EQ(run.err.substr(at),
                      "Reason: " + c.reason + "\nCould not open file " + c.in + "\n");
        }
        if (!c.diagnostics.empty()) {
            EXPECT_EQ(run.err.substr(0, at), c.diagnostics);
        }
        // The information lines belong to files that pass the scan; a refusal with 44 comes before
        // them, one with 45 after them.
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(exists(out));
    }
#ifndef _WIN32
    // A directory, and a file its user may not read (root reads any).
    const std::string folder = dir.path("folder.tif");
    std::filesystem::create_directory(folder);
    std::vector<std::pair<RunResult, std::string>> runs = {
        {runProgram({"-bi", "10", folder, out}), "Is a directory"}};
    // Needs the right to start the program as another user; where the tests lack it, the case is
    // left out and the directory is still checked.
    if (canActAsUsers()) {
        Image image;
        const std::string locked = dir.write("locked.tif", imageTiff(image).build());
        // This replaces the whole mode, leaving write permission for the owner and nothing else,
        // so that opening the file for reading is denied to the user who runs the program.
        std::filesystem::permissions(locked, std::filesystem::perms::owner_write);
        giveTo(dir.path(""), kUser);
        runs.push_back(
            {runProgram({"-bi", "10", locked, out}, {-1, -1, kUser}), "Permission denied"});
    }
    for (const auto& [run, reason] : runs) {
        EXPECT_EQ(run.status, 44);
        const std::size_t at = run.err.rfind("Reason: ");
        // Cuts out the one line from "Reason: " up to its line break, without the message that
        // follows it.
        EXPECT_EQ(run.err.substr(at, run.err.find('\n', at) - at), "Reason: " + reason);
        // rfind() with a position of 0 can match at the start alone, so a result of 0 means that
        // the text begins with these words.
        EXPECT_EQ(run.err.substr(run.err.rfind("Could")).rfind("Could not open file ", 0), 0u);
    }
    // A whole TIFF through a FIFO (as through a pipe): it cannot be read by its offsets.
    const std::string fifo = dir.path("fifo.tif");
    // Declared outside the block so that the result is still there for the checks, while the
    // writer is gone by then.
    RunResult run;
    {
        Image image(12, 10);
        // The writer must be in place before the program starts, since opening a FIFO for reading
        // waits until some process opens it for writing. The data is a good TIFF, so the FIFO
        // itself is the sole ground for refusal.
        FifoWriter writer(fifo, imageTiff(image).build());
        run = runProgram({"-bi", "10", fifo, out});
    }
    EXPECT_EQ(run.status, 44);
    EXPECT_EQ(run.err.substr(run.err.rfind("Reason")),
              "Reason: It can only be read from its start (a pipe, FIFO or terminal), and a TIFF "
              "is read by its offsets\nCould not open file " +
                  fifo + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(exists(out));
#endif
}

TEST(ImageChecks, ImagesThatCannotBeConvertedAreRefused) {
    // The `name` is more than a label: it is also the key by which the reason is looked up in the
    // second table.
    struct Case {
        const char* name;
        Image image;
        std::vector<Entry> tags;  // set after the baseline tags
        std::string message;
        std::string shownSpp;       // samples per pixel as the information line shows it
        // Left empty, the size shown is that of `image`.
        std::string shownDim = "";  // "WxH" where the tags change it
    };
    // One message covers the picture's sides, the samples per pixel and the bits per sample; the
    // reason line tells which of them was at fault.
    const std::string bad = "Inconsistent image dimension\n";
    const std::string colour = "Unsupported TIFF: colour space is not RGB, grey or palette\n";
    const std::string extra = "Unsupported TIFF: extra samples such as alpha\n";
    const std::string compressed = "Unsupported TIFF: compressed image data\n";
    auto shortTag = [](std::uint16_t tag, std::uint32_t v) {
        return Entry{tag, SHORT, {Value{v, -1}}, std::nullopt};
    };
    // For tags that hold one value per sample, such as BitsPerSample, or a list where one number
    // is expected.
    auto shorts = [](std::uint16_t tag, std::vector<std::uint32_t> v) {
        std::vector<Value> values;
        for (std::uint32_t x : v) values.push_back(Value{x, -1});
        return Entry{tag, SHORT, values, std::nullopt};
    };
    // SHORT holds values up to 65535, so a width of 2^31 needs a LONG.
    auto longTag = [](std::uint16_t tag, std::uint32_t v) {
        return Entry{tag, LONG, {Value{v, -1}}, std::nullopt};
    };
    // The checks run in a fixed order that the messages depend on. The sample count comes before
    // the colour space: CMYK with 4 samples gets the dimension message, three inks the colour one.
    // A width of 2^31 is shown as -2147483648 because it is printed as a signed 32-bit number. For
    // the size limit, three 10-bit samples fill one 4-byte word in a DPX, so 32768 x 32769 pixels
    // take 4295098368 bytes, just past the 4294967296 that 32 bits can count.
    std::vector<Case> cases = {
        {"nine wide", Image{9, 10}, {}, bad, "3"},
        {"nine rows", Image{10, 9}, {}, bad, "3"},
        {"four samples", Image{10, 10, 4}, {}, bad, "4"},
        {"two samples", Image{10, 10, 2}, {}, bad, "2"},
        {"RGBA", Image{10, 10, 4}, {shortTag(338, 2)}, bad, "4"},
        {"grey and alpha", Image{10, 10, 2}, {shortTag(262, 1), shortTag(338, 1)}, bad, "2"},
        {"RGB and two extra samples", Image{10, 10, 5}, {}, bad, "5"},
        {"CMYK", Image{10, 10, 4}, {shortTag(262, 5)}, bad, "4"},
        // Integers are read up to 32 bits, floats up to 64.
        {"33 bits", Image{10, 10, 1, 8}, {shortTag(258, 33)}, bad, "1"},
        {"64-bit integers", Image{10, 10, 1, 8}, {shortTag(258, 64)}, bad, "1"},
        {"no bits", Image{10, 10, 1, 8}, {shortTag(258, 0)}, bad, "1"},
        {"48-bit floats", Image{10, 10, 1, 8}, {shortTag(258, 48), shortTag(339, 3)}, bad, "1"},
        {"width 2^31", Image{10, 10}, {longTag(256, 0x80000000u)}, bad, "3", "-2147483648x10"},
        {"old-style JPEG",
         Image{10, 10},
         {shortTag(259, 6)},
         "Unsupported TIFF: old-style JPEG compression\n",
         "3"},
        {"JPEG of a palette",
         Image{10, 10, 1, 8},
         {shortTag(259, 7), shortTag(262, 3)},
         "Unsupported TIFF: compression 7 (JPEG)\n",
         "1"},
        {"JPEG XL",
         Image{10, 10},
         {shortTag(259, 50002)},
         "Unsupported TIFF: compression 50002 (JPEG XL)\n",
         "3"},
        {"PixarLog",
         Image{10, 10},
         {shortTag(259, 32909)},
         "Unsupported TIFF: compression 32909 (PixarLog)\n",
         "3"},
        {"CCITT Group 4",
         Image{10, 10, 1, 8},
         {shortTag(259, 4)},
         "Unsupported TIFF: compression 4 (CCITT Group 4 fax)\n",
         "1"},
        {"an unknown compression",
         Image{10, 10},
         {shortTag(259, 12345)},
         "Unsupported TIFF: compression 12345\n",
         "3"},
        {"LZW with Predictor 3",
         Image{10, 10},
         {shortTag(259, 5), shortTag(317, 3)},
         compressed,
         "3"},
        {"float",
         Image{10, 10},
         {shortTag(339, 3)},
         "Unsupported TIFF: samples are not unsigned integers\n",
         "3"},
        {"signed",
         Image{10, 10, 1, 16},
         {shortTag(339, 2)},
         "Unsupported TIFF: samples are not unsigned integers\n",
         "1"},
        {"second sample signed",
         Image{10, 10},
         {shorts(339, {1, 2, 1})},
         "Unsupported TIFF: samples are not unsigned integers\n",
         "3"},
        {"SampleFormat values past the end of the file",
         Image{10, 10},
         {Entry{339, SHORT, {Value{0x7FFFFFF0u, -1}}, 3u}},
         "Unsupported TIFF: samples are not unsigned integers\n",
         "3"},
        {"depths 8, 16, 8",
         Image{10, 10},
         {shorts(258, {8, 16, 8})},
         "Unsupported TIFF: samples of different bit depths\n",
         "3"},
        {"depths 16, 8, 16",
         Image{10, 10, 3, 16},
         {shorts(258, {16, 8, 16})},
         "Unsupported TIFF: samples of different bit depths\n",
         "3"},
        {"CIELab", Image{10, 10}, {shortTag(262, 8)}, colour, "3"},
        {"ICCLab", Image{10, 10}, {shortTag(262, 9)}, colour, "3"},
        {"ITULab", Image{10, 10}, {shortTag(262, 10)}, colour, "3"},
        {"YCbCr of 16 bits", Image{10, 10, 3, 16}, {shortTag(262, 6)}, colour, "3"},
        {"YCbCr subsampled by 3",
         Image{10, 10},
         {shortTag(262, 6), shorts(530, {3, 1})},
         colour,
         "3"},
        {"YCbCr with a predictor",
         Image{10, 10},
         {shortTag(262, 6), shortTag(259, 5), shortTag(317, 2)},
         compressed,
         "3"},
        {"half floats in a palette",
         Image{10, 10, 1, 16},
         {shortTag(262, 3), shortTag(339, 3)},
         colour,
         "1"},
        {"Separated, three inks", Image{10, 10}, {shortTag(262, 5)}, colour, "3"},
        {"RGB with one sample", Image{10, 10, 1, 8}, {shortTag(262, 2)}, colour, "1"},
        {"palette of 17-bit indices",
         Image{10, 10, 1, 16},
         {shortTag(262, 3), shortTag(258, 17)},
         colour,
         "1"},
        {"24-bit floats",
         Image{10, 10, 1, 8},
         {shortTag(258, 24), shortTag(339, 3)},
         "Unsupported TIFF: samples are not unsigned integers\n",
         "1"},
        {"8-bit floats",
         Image{10, 10, 1, 8},
         {shortTag(339, 3)},
         "Unsupported TIFF: samples are not unsigned integers\n",
         "1"},
        {"Predictor 2 on 12-bit samples",
         Image{10, 10, 3, 16},
         {shorts(258, {12, 12, 12}), shortTag(259, 5), shortTag(317, 2)},
         "Unsupported TIFF: horizontal predictor on samples of 12 bits\n",
         "3"},
        {"Predictor 2 on 4-bit samples",
         Image{10, 10, 1, 8},
         {shortTag(258, 4), shortTag(259, 8), shortTag(317, 2)},
         "Unsupported TIFF: horizontal predictor on samples of 4 bits\n",
         "1"},
        {"Predictor 3 on 32-bit integers",
         Image{10, 10, 1, 8},
         {shortTag(258, 32), shortTag(259, 8), shortTag(317, 3)},
         compressed,
         "1"},
        {"FillOrder 2 on 1-bit samples",
         Image{10, 10, 1, 8},
         {shortTag(258, 1), shortTag(266, 2)},
         "Unsupported TIFF: bits in reverse order\n",
         "1"},
        // The value field of a list or of another type is not the value.
        {"Photometric as a list", Image{10, 10, 1, 8}, {shorts(262, {1, 1})}, colour, "1"},
        {"Photometric of a type that is not a whole number",
         Image{10, 10, 1, 8},
         {Entry{262, RATIONAL, {Value{0, -1}, Value{1, -1}}, std::nullopt}},
         colour,
         "1"},
        {"LZW with a Predictor list of 3, 2",
         Image{10, 10},
         {shortTag(259, 5), shorts(317, {3, 2})},
         compressed,
         "3"},
        {"grey and two extra samples", Image{10, 10}, {shortTag(262, 1)}, extra, "3"},
        {"ExtraSamples", Image{10, 10}, {shortTag(338, 0)}, extra, "3"},
        {"FillOrder 2",
         Image{10, 10},
         {shortTag(266, 2)},
         "Unsupported TIFF: bits in reverse order\n",
         "3"},
        {"too large at 10 bits",
         Image{10, 10},
         {longTag(256, 32768), longTag(257, 32769), longTag(278, 1)},
         "Unsupported TIFF: image too large for a DPX file\n",
         "3",
         "32768x32769"},
        {"the first reason speaks",
         Image{10, 10},
         {shortTag(262, 8), shortTag(266, 2)},
         colour,
         "3"},
    };
    // The line before the message, where the message alone leaves the user guessing.
    const std::string withoutAlpha = "; export it without alpha";
    // Begins with a blank because the file's own depth is put before it, as in "33 bits per
    // sample".
    const std::string depths =
        " bits per sample; integers of 1 to 32 bits are read, and floats "
        "of 16, 32 or 64";
    // The keys must match the names above letter for letter. A case that is not listed here is
    // expected to print no reason line, so renaming it in one table alone makes its comparison
    // fail. "float" shares its text with "8-bit floats" since its image has 8-bit samples by
    // default.
    const std::map<std::string, std::string> reasons = {
        {"nine wide", "The picture is 9 x 10 pixels; each side must be 10 to 2147483647 pixels"},
        {"nine rows", "The picture is 10 x 9 pixels; each side must be 10 to 2147483647 pixels"},
        {"width 2^31",
         "The picture is 2147483648 x 10 pixels; each side must be 10 to 2147483647 pixels"},
        {"four samples",
         "The picture has 4 samples per pixel: RGB and an alpha or other extra channel" +
             withoutAlpha},
        {"RGBA", "The picture has 4 samples per pixel: RGB and an alpha channel" + withoutAlpha},
        {"grey and alpha",
         "The picture has 2 samples per pixel: grey and an alpha channel" + withoutAlpha},
        {"RGB and two extra samples",
         "The picture has 5 samples per pixel: RGB and 2 alpha or other extra channels" +
             withoutAlpha},
        {"grey and two extra samples",
         "The picture has 3 samples per pixel: grey and 2 alpha or other extra channels" +
             withoutAlpha},
        {"ExtraSamples",
         "An ExtraSamples field marks one of its 3 samples per pixel as an alpha or other extra "
         "channel" +
             withoutAlpha},
        {"two samples", "RGB needs 3 samples per pixel; the file has 2"},
        {"RGB with one sample", "RGB needs 3 samples per pixel; the file has 1"},
        {"CMYK", "The picture is CMYK (PhotometricInterpretation 5); export it as RGB"},
        {"Separated, three inks",
         "The picture is CMYK (PhotometricInterpretation 5); export it as RGB"},
        {"CIELab", "The picture is CIELab (PhotometricInterpretation 8); export it as RGB"},
        {"the first reason speaks",
         "The picture is CIELab (PhotometricInterpretation 8); export it as RGB"},
        {"ICCLab", "The picture is ICCLab (PhotometricInterpretation 9); export it as RGB"},
        {"ITULab", "The picture is ITULab (PhotometricInterpretation 10); export it as RGB"},
        {"Photometric as a list", "Its PhotometricInterpretation is not one whole number"},
        {"Photometric of a type that is not a whole number",
         "Its PhotometricInterpretation is not one whole number"},
        {"33 bits", "33" + depths},
        {"64-bit integers", "64" + depths},
        {"no bits", "0" + depths},
        {"48-bit floats", "48" + depths},
        {"signed", "The samples are signed integers; export them as unsigned integers"},
        {"second sample signed",
         "The samples are signed integers; export them as unsigned integers"},
        {"float", "Floats of 8 bits; floats of 16, 32 or 64 bits are read"},
        {"8-bit floats", "Floats of 8 bits; floats of 16, 32 or 64 bits are read"},
        {"24-bit floats", "Floats of 24 bits; floats of 16, 32 or 64 bits are read"},
        {"SampleFormat values past the end of the file", "Its SampleFormat values cannot be read"},
        {"half floats in a palette", "Palette indices are whole numbers, not floats"},
        {"palette of 17-bit indices",
         "Palette indices of 17 bits; indices of 1 to 16 bits are read"},
        {"YCbCr of 16 bits", "YCbCr of 16 bits; YCbCr without JPEG is read at 8 bits"},
        {"YCbCr subsampled by 3",
         "Its YCbCrSubSampling, YCbCrCoefficients or ReferenceBlackWhite cannot be used "
         "(subsampling is read at 1, 2 or 4 each way); export it as RGB"},
    };
    for (Case& c : cases) {
        WorkDir dir;
        TiffBuilder b = imageTiff(c.image);
        // The tags are set over those that describe the image, while the pixel data stays as
        // `image` made it. A case can therefore claim 33 bits or a width of 2^31 without a file of
        // that size.
        for (const Entry& e : c.tags) b.set(e);
        const std::string tif = dir.write("in.tif", b.build());
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        EXPECT_EQ(run.status, 45) << c.name;
        const auto reason = reasons.find(c.name);
        // Standard error is compared whole: the scan's lines, the reason if there is one, then the
        // message. A second message would fail the case, so this also proves that the program
        // stops at the first ground for refusal.
        EXPECT_EQ(run.err, scanLines(tif, true) +
                               (reason == reasons.end() ? "" : "Reason: " + reason->second + "\n") +
                               c.message)
            << c.name;
        const std::string dim = c.shownDim.empty() ? std::to_string(c.image.width) + "x" +
                                                         std::to_string(c.image.height)
                                                   : c.shownDim;
        // The line shows the file's BitsPerSample, so a tag 258 in the case overrides the image's
        // own depth. Of a list the first value counts: 16, 8, 16 is shown as 16.
        int shownBps = c.image.bps;
        for (const Entry& e : c.tags)
            if (e.tag == 258) shownBps = int(e.values[0].number);
        // The information lines come out even though the picture is then refused, since the scan
        // has accepted the file by that point.
        EXPECT_EQ(run.out, "File name: " + tif + "endianOrder: 2\nFile dim: " + dim + " spp " +
                               c.shownSpp + " bps " + std::to_string(shownBps) + "\n")
            << c.name;
        EXPECT_FALSE(exists(dir.path("out.dpx")));
    }
}

// Neither strips nor tiles: nothing says where the picture is.
TEST(ImageChecks, PictureInNeitherStripsNorTilesIsRefused) {
    WorkDir dir;
    Image image{16, 16};
    TiffBuilder b = imageTiff(image);
    // Takes away StripOffsets (273), StripByteCounts (279) and RowsPerStrip (278), and with them
    // what locates the strips.
    b.remove(273).remove(279).remove(278);
    // TileLength and TileByteCounts are present, but TileWidth (322) and TileOffsets (324) are
    // not. The 768 is the true size of the picture, 16 * 16 * 3 bytes, so it is not a wrong count
    // that causes the refusal.
    b.set(323, SHORT, {16}).set(325, LONG, {768});  // these two alone make no tiles
    const std::string tif = dir.write("none.tif", b.build());
    const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
    EXPECT_EQ(run.status, 45);
    EXPECT_EQ(run.err, scanLines(tif, true) + "Unsupported TIFF: image data is not in strips\n");
}

TEST(ImageChecks, SmallestImageAndSinglePlaneSeparateConfigurationPass) {
    for (int planar : {1, 2}) {  // PlanarConfiguration 2 means nothing with one sample
        WorkDir dir;
        // 10 x 10 is the least size accepted: the cases of 9 pixels above are refused on either
        // side.
        Image image{10, 10, 1, 16};
        const std::string tif =
            dir.write("in.tif", imageTiff(image).set(284, SHORT, {std::uint32_t(planar)}).build());
        const RunResult run = runProgram({"-bi", "16", tif, dir.path("out.dpx")});
        EXPECT_EQ(run.status, 0) << run.err;
    }
}

TEST(ImageChecks, MissingSamplesPerPixelMeansOne) {
    WorkDir dir;
    Image image{10, 10, 1, 8};
    // The picture has one sample per pixel, so its data agrees with the value that TIFF assumes
    // when SamplesPerPixel (277) is absent. Read as RGB, the strip would be too short for its
    // rows.
    const std::string tif = dir.write("grey.tif", imageTiff(image).remove(277).build());
    const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
    EXPECT_EQ(run.status, 0) << run.err;
    // The assumed count is shown as if the file had given it: spp 1.
    EXPECT_EQ(run.out, "File name: " + tif + "endianOrder: 2\nFile dim: 10x10 spp 1 bps 8\n");
}

}  // namespace
