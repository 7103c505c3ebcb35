/*
 * Exercises MemoryStream, which feeds scripted chunks to Read: a chunk bigger than the caller's
 * room is split over several calls and the rest of the buffer is zero-filled; when the chunks run
 * out it either reports closure with -1 or stalls with 0 and "Read timeout".
 */
#include "net/TcpStream.h"

#include <gtest/gtest.h>

#include <string>

namespace VORN {
namespace {

TEST(MemoryStream, ChunksAreSplitByTheCallersRoomAndZeroFilled) {
  MemoryStream s({"abcdef", "", "g"});
  char buf[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(s.Read(buf, 4, 100), 4);
  EXPECT_EQ(std::string(buf, 5), std::string("abcdx"));
  EXPECT_EQ(s.Read(buf, 4, 100), 2);
  EXPECT_EQ(std::string(buf, 4), std::string("ef\0\0", 4));
  EXPECT_EQ(s.Read(buf, 4, 100), 1);  // the empty chunk delivers nothing
  EXPECT_FALSE(s.hasError());
  EXPECT_EQ(s.lastRecvLen, 1);
  EXPECT_EQ(s.receives(), 3);
}

TEST(MemoryStream, EndBehaviours) {
  char buf[8];
  MemoryStream closed({});
  // A closed stream fails without replacing the text already in lastError.
  closed.lastError = "kept";
  EXPECT_EQ(closed.Read(buf, sizeof buf, 100), -1);
  EXPECT_TRUE(closed.hasError());
  EXPECT_EQ(closed.lastError, "kept");

  MemoryStream stalled({"a"}, MemoryStream::End::kStalled);
  EXPECT_EQ(stalled.Read(buf, sizeof buf, 100), 1);
  EXPECT_EQ(stalled.Read(buf, sizeof buf, 100), 0);
  EXPECT_TRUE(stalled.hasError());
  EXPECT_EQ(stalled.lastError, "Read timeout");

  MemoryStream shut({"abc"});
  shut.close();
  EXPECT_TRUE(shut.closed());
  EXPECT_EQ(shut.Read(buf, sizeof buf, 100), -1);
  EXPECT_EQ(shut.Read(nullptr, 4, 100), -1);
}

}  // namespace
}  // namespace VORN
