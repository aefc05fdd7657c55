// The tunnel frame, the claim requests and the interface description, as functions on bytes and text.
#include "client/vcom/vcomframe.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace quarvo::client;

namespace {

TEST(VcomFrame, EncodesHeaderBigEndianAndSignalBytes)
{
    // Each frame is a two-byte big-endian payload length, then the signal byte, then the payload.
    // The first argument of VcomSignalByte sets 0x02 and the second sets 0x01, so (true, false)
    // gives 0x02.
    EXPECT_EQ(EncodeVcomFrame(VcomSignalByte(false, false), QByteArray()), QByteArray("\x00\x00\x00", 3));
    EXPECT_EQ(EncodeVcomFrame(VcomSignalByte(true, false), QByteArray()), QByteArray("\x00\x00\x02", 3));
    EXPECT_EQ(EncodeVcomFrame(VcomSignalByte(true, true), QByteArray()), QByteArray("\x00\x00\x03", 3));
    EXPECT_EQ(EncodeVcomFrame(VcomSignalByte(false, true), "ab"), QByteArray("\x00\x02\x01"
                                                                             "ab",
                                                                             5));
    // 8192 is 0x2000, so the header is 20 00, followed by the signal byte 0, making 8192 + 3 =
    // 8195 bytes.
    const QByteArray big = EncodeVcomFrame(0, QByteArray(8192, 'x'));
    EXPECT_EQ(big.size(), 8195);
    EXPECT_EQ(big.left(3), QByteArray("\x20\x00\x00", 3));
    // The length reads the first two bytes big-endian: 0x01 0x02 gives 1 * 256 + 2 = 258.
    EXPECT_EQ(VcomFrameLength("\xFF\xFF"), 65535);
    EXPECT_EQ(VcomFrameLength("\x01\x02"), 258);
}

TEST(VcomFrame, ReceivedSignalBitsAreCtsDsrDcd)
{
    struct Case
    {
        quint8 byte;
        bool cts, dsr, dcd;
    };
    // Bit 0 is CTS, bit 1 is DSR and bit 2 is DCD, so 0x05 sets CTS and DCD. 0xF8 shows that the
    // upper five bits are ignored.
    for (const Case &c : {Case{0x05, true, false, true}, Case{0x02, false, true, false},
                          Case{0x07, true, true, true}, Case{0xF8, false, false, false}}) {
        const TVcomInputLines lines = DecodeVcomSignals(c.byte);
        EXPECT_EQ(lines.cts, c.cts) << int(c.byte);
        EXPECT_EQ(lines.dsr, c.dsr) << int(c.byte);
        EXPECT_EQ(lines.dcd, c.dcd) << int(c.byte);
    }
}

TEST(VcomFrame, ClaimRequestBytes)
{
    // The first byte is an ASCII letter (B, C, D, T) and the optional second byte is the argument.
    // These are the requests the claim tests record as "B", "C 00" and "T 01".
    EXPECT_EQ(VcomRequestBytes(TVcomRequest::Status), QByteArray("\x42", 1));
    EXPECT_EQ(VcomRequestBytes(TVcomRequest::Release), QByteArray("\x43\x00", 2));
    EXPECT_EQ(VcomRequestBytes(TVcomRequest::Claim), QByteArray("\x43\x01", 2));
    EXPECT_EQ(VcomRequestBytes(TVcomRequest::D01), QByteArray("\x44\x01", 2));
    EXPECT_EQ(VcomRequestBytes(TVcomRequest::Holder), QByteArray("\x44\xF0", 2));
    EXPECT_EQ(VcomRequestBytes(TVcomRequest::Describe), QByteArray("\x54\x01", 2));
}

TEST(VcomDescription, ParsesNameFieldsAndBothLines)
{
    struct Case
    {
        const char *text;
        QStringList names;
        std::array<int, 9> a;
        std::array<int, 9> b;
    };
    // A description is a Name line of four comma-separated fields, then lines A and B, each
    // holding "n - n - n" followed by six comma-separated numbers. That gives nine numbers per
    // line. A missing or unreadable number takes its position's default: 7, 0 and 0 for the first
    // three, then 1.
    const Case cases[] = {
        {"Name: RS232,PV-QOL-ARK,Port 1,Info\nA: 5 - 2 - 0,1,200,1,1,1,1\nB: 7 - 0 - 0,1,1,1,1,1,1\n",
         {"RS232", "PV-QOL-ARK", "Port 1", "Info"},
         {5, 2, 0, 1, 200, 1, 1, 1, 1},
         {7, 0, 0, 1, 1, 1, 1, 1, 1}},
        // a5 not a number: its default 1
        {"Name: a,b,c,d\nA: 5 - 2 - 0,1,x,1,1,1,1\nB: 9 - 8 - 7,6,5,4,3,2,1\n",
         {"a", "b", "c", "d"},
         {5, 2, 0, 1, 1, 1, 1, 1, 1},
         {9, 8, 7, 6, 5, 4, 3, 2, 1}},
        // every number missing: the defaults 7, 0, 0 and 1
        {"Name: ,,,\nA:  -  - ,,,,,,\nB:  -  - ,,,,,,\n",
         {"", "", "", ""},
         {7, 0, 0, 1, 1, 1, 1, 1, 1},
         {7, 0, 0, 1, 1, 1, 1, 1, 1}},
        // negative and blank-padded numbers are read
        {"Name: n1,n2,n3,n4\nA: -3 - 12 - 0, 4,150,2,3,4,5\nB: 1 - 2 - 3,4,5,6,7,8,9\n",
         {"n1", "n2", "n3", "n4"},
         {-3, 12, 0, 4, 150, 2, 3, 4, 5},
         {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        TDeviceDescription d;
        // The text is passed through fromLatin1, so every byte of the case string maps to one
        // character.
        ASSERT_TRUE(ParseDeviceDescription(QString::fromLatin1(c.text), d));
        EXPECT_EQ(QStringList({d.NameField1, d.NameField2, d.NameField3, d.NameField4}), c.names);
        EXPECT_EQ(d.LineA, c.a);
        EXPECT_EQ(d.LineB, c.b);
    }
}

TEST(VcomDescription, EmptyTextKeepsTheFieldsAndGarbageGivesDefaults)
{
    TDeviceDescription d;
    d.NameField2 = "kept";
    d.LineA[4] = 200;
    // Empty text is rejected with false and leaves every field untouched, including the values set
    // above.
    EXPECT_FALSE(ParseDeviceDescription(QString(), d));
    EXPECT_EQ(d.NameField2, "kept");
    EXPECT_EQ(d.LineA[4], 200);

    // No markers at all: nothing is read as a number, every field takes its default.
    ASSERT_TRUE(ParseDeviceDescription("garbage without any structure", d));
    // Text with no markers is still accepted, and each line falls back to all defaults.
    EXPECT_EQ(d.LineA, (std::array<int, 9>{7, 0, 0, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(d.LineB, (std::array<int, 9>{7, 0, 0, 1, 1, 1, 1, 1, 1}));
}

} // namespace
