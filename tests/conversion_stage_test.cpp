// The conversion stage's exception handlers, reached with a job that the driver never makes:
// a writer that meets an input depth it does not pack.
#include <gtest/gtest.h>

#include "main/conversion.h"
#include "test_support.h"

using namespace fixture;

namespace {

TEST(ConversionStage, WriterExceptionIsReportedWithItsText) {
    WorkDir dir;
    Image image(10, 10);
    const std::string tif = dir.write("in.tif", imageTiff(image).build());
    const std::string dpx = dir.path("out.dpx");
    TiffInfo info{};
    testing::internal::CaptureStderr();
    tiff::Reader reader;
    ASSERT_GT(reader.open(tif.c_str(), info), 0);
    tiff::ImageDescription unread = tiff::describe(reader.directory());
    unread.bitsPerSample = 40;  // beyond the depths read
    const int result = convertImage({tif.c_str(), dpx.c_str(), 10, reader, unread, 0, {}});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -220);
    const std::string last = "Error converting file " + tif + ": Unsupported input bit depth\n";
    ASSERT_GE(err.size(), last.size());
    EXPECT_EQ(err.substr(err.size() - last.size()), last);
    EXPECT_FALSE(exists(dpx));  // nothing of the picture was written
}

}  // namespace
