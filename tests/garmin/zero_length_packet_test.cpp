// Data phases that end exactly on a USB packet boundary, which an MTP device
// closes with a zero-length packet.
#include <gtest/gtest.h>

#include <string>

#include "garmin/fake_mtp.h"
#include "garmin/garmin_watch.h"

namespace qvl::garmin {
namespace {

using qvl::testing::FakeDevice;
using qvl::testing::FakeUsbBus;

std::vector<uint8_t> file_of(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    return bytes;
}

TEST(ZeroLengthPacket, FilesOfEverySizeDownloadAndTheNextTransactionFollows) {
    // The container is the file plus its 12-byte header.
    const size_t sizes[] = {
        4084,             // one first read, exactly: the packet waits
        8180,             // first read and one further read, exactly
        1012,             // a first read that asks for more: the packet ends it
        4083,             // not on a boundary: no packet
        2 * 65536 + 500,  // several further reads, ending on a boundary
    };
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        FakeUsbBus bus;
        const auto device = bus.add(1, 5);
        device->zero_length_packets = true;
        device->add_folder(1, kRootParent, u"GARMIN");
        device->add_file(2, 1, u"a.fit", file_of(size));
        auto opened = GarminWatch::open(bus, 1, 5);
        ASSERT_TRUE(opened.ok()) << opened.message();
        GarminWatch watch = std::move(opened).value();
        watch.set_storage_id(0x00010001);

        const Result<std::vector<uint8_t>> file = watch.download_file(2);
        ASSERT_TRUE(file.ok()) << file.message();
        EXPECT_EQ(*file, file_of(size));
        const auto children = watch.children(1);
        ASSERT_TRUE(children.ok()) << children.message();
        EXPECT_EQ(*children, std::vector<uint32_t>{2});
        EXPECT_TRUE(device->in_queue.empty());
    }
}

TEST(ZeroLengthPacket, HandleListOnAPacketBoundary) {
    FakeUsbBus bus;
    const auto device = bus.add(1, 5);
    device->zero_length_packets = true;
    device->add_folder(1, kRootParent, u"GARMIN");
    std::vector<uint32_t> expected;
    for (uint32_t handle = 2; handle < 2 + 1020; ++handle) {  // 12 + 4 + 4 * 1020 = 4096 bytes
        device->add_file(handle, 1, u"f.fit", file_of(20));
        expected.push_back(handle);
    }
    auto opened = GarminWatch::open(bus, 1, 5);
    ASSERT_TRUE(opened.ok()) << opened.message();
    GarminWatch watch = std::move(opened).value();
    watch.set_storage_id(0x00010001);

    const auto children = watch.children(1);
    ASSERT_TRUE(children.ok()) << children.message();
    EXPECT_EQ(*children, expected);
    const auto info = watch.info(2);
    ASSERT_TRUE(info.ok()) << info.message();
    EXPECT_EQ(**info, (ObjectInfo{"f.fit", 20, false}));
}

}  // namespace
}  // namespace qvl::garmin
