// The configuration telegrams as bytes, the discovery answers with their value rule, the reply text, the
// device file-name rule and the firmware and file-name rules of the wizard.
#include "client/devconfig/communication.h"
#include "client/devconfig/configunit.h"
#include "client/devconfig/telegrams.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace quarvo::client;
namespace tg = quarvo::client::telegram;

// Same printer as in the window tests, so QString mismatches print as quoted text.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Blanks are removed first, so expected bytes can be written in readable groups.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Frames one element as a two-byte big-endian length followed by the bytes. For example, "abc"
// becomes 00 03 61 62 63.
QByteArray element(const QByteArray &bytes)
{
    QByteArray out;
    out.append(static_cast<char>(bytes.size() >> 8)).append(static_cast<char>(bytes.size() & 0xFF));
    return out + bytes;
}

// A discovery answer: type, unit name, serial, an address block and later elements.
QByteArray discovery(const QByteArray &type, const QByteArray &name, const QByteArray &serial,
                     const QByteArray &block, int laterElements = 2, quint8 telegramClass = 0x01)
{
    // The four leading elements are followed by elements "x0", "x1" and so on. Build adds the
    // class, command 0xF0 and the outer length.
    QByteArray data = element(type) + element(name) + element(serial) + element(block);
    for (int i = 0; i < laterElements; ++i)
        data += element("x" + QByteArray::number(i));
    return tg::Build(telegramClass, 0xF0, data);
}

const QByteArray Block14 = hex("C0A8000A FFFFFF00 00 1A 2B 3C 4D 5E"); // 192.168.0.10/24, MAC

} // namespace

// Each case compares hex strings with blanks, so a mismatch prints readable bytes. The length
// field counts class, command and data: "123" plus its closing 0 is 4 bytes, plus 2 gives 0006.
// SerialBytes closes with a 0, TextBytes does not.
TEST(TelegramBytes, RequestsAsTheDeviceExpectsThem)
{
    struct Case
    {
        const char *what;
        QByteArray built;
        QByteArray expected;
    } cases[] = {
        {"firmware read of serial 123", tg::Build(0x02, 0x05, tg::SerialBytes("123")),
         hex("0006 0205 313233 00")},
        {"command ls to serial 1, no closing 0",
         tg::Build(0x21, 0x02, tg::SerialBytes("1") + tg::TextBytes("ls")), hex("0006 2102 31 00 6C73")},
        {"keep-alive", tg::Build(0x00, 0x00), hex("0002 0000")},
        {"discovery", tg::Build(0x01, 0xF0), hex("0002 01F0")},
        {"start of a transfer", tg::Build(0x31, 0x01, tg::SerialBytes("7") + tg::SerialBytes("a.vkf")),
         hex("000A 3101 37 00 612E766B66 00")},
        {"text is the low byte of each character", tg::TextBytes(QStringLiteral("\u00e9\u0141")),
         hex("E941")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.built.toHex(' ').toStdString(), c.expected.toHex(' ').toStdString()) << c.what;

    // Lengths above 255 use both bytes.
    const QByteArray block(1000, 'z');
    const QByteArray cont = tg::Build(0x31, 0x03, tg::SerialBytes("1") + block);
    EXPECT_EQ(cont.left(4).toHex(), QByteArray("03ec3103"));
    EXPECT_EQ(cont.size(), 2 + 0x3EC);
}

// A datagram shorter than four bytes is unrecognized. Keep-alive and 44 01 are Other and do not
// end a wait; every other kind in the table does.
TEST(TelegramReplies, ClassesThatEndAWaitAndRepliesThatAreStored)
{
    using K = tg::ReplyKind;
    struct Case
    {
        QByteArray datagram;
        K kind;
        bool endsWait;
    } cases[] = {
        {hex("0002 01"), K::Unrecognized, false}, // 3 bytes
        {hex("0002 0000"), K::Other, false},      // keep-alive
        {hex("0002 4401"), K::Other, false},
        {hex("0002 01F0"), K::Discovery, true},
        {hex("0002 02F0"), K::Discovery, true},
        {hex("0003 0203 41"), K::Read, true},
        {hex("0002 0105"), K::Read, true},
        {hex("0002 1004"), K::Notice, true},
        {hex("0002 1005"), K::Unlisted, true},
        {hex("0002 2101"), K::Reboot, true},
        {hex("0004 2102 4F4B"), K::CommandOutput, true},
        {hex("0002 3101"), K::FileTransfer, true},
        {hex("0002 3103"), K::FileTransfer, true},
        {hex("0002 3109"), K::Unlisted, true},
        {hex("0002 0207"), K::Unlisted, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tg::Classify(c.datagram), c.kind) << c.datagram.toHex(' ').constData();
        EXPECT_EQ(tg::EndsWait(c.datagram), c.endsWait) << c.datagram.toHex(' ').constData();
    }
    // Of the kinds checked here, only reads and command output are kept as stored replies.
    EXPECT_TRUE(tg::IsStored(K::Read));
    EXPECT_TRUE(tg::IsStored(K::CommandOutput));
    EXPECT_FALSE(tg::IsStored(K::FileTransfer));
    EXPECT_FALSE(tg::IsStored(K::Reboot));
}

// Text is returned only when the length field equals the bytes after it: 0007 covers 02 05 plus
// five text bytes. The byte E9 comes back as é.
TEST(TelegramReplies, TextOnlyWhenTheLengthFieldFits)
{
    EXPECT_EQ(tg::ReplyText(hex("0007 0205 56657220 E9")), QStringLiteral("Ver \u00e9"));
    EXPECT_EQ(tg::ReplyText(hex("0002 0205")), QString());        // nothing after the header
    EXPECT_EQ(tg::ReplyText(hex("0009 0205 414243")), QString()); // length says more
    EXPECT_EQ(tg::ReplyText(hex("0003 0205 414243")), QString()); // length says less
}

// An answer is taken only when it yields exactly 21 values in the right places. Quoting keeps a
// blank from splitting a value, and the memo gets at least one line whether or not the answer is
// taken.
TEST(DiscoveryAnswers, TwentyOneValuesTakenEverythingElseDropped)
{
    struct Case
    {
        const char *what;
        QByteArray datagram;
        bool taken;
    } cases[] = {
        {"14-byte address block and two later elements: 21 values", discovery("T", "U", "S", Block14), true},
        {"class 02 answers count as well", discovery("T", "U", "S", Block14, 2, 0x02), true},
        {"one more later element: 22", discovery("T", "U", "S", Block14, 3), false},
        {"one later element fewer: 20", discovery("T", "U", "S", Block14, 1), false},
        {"a blank in the unit name: 22", discovery("T", "Unit 1", "S", Block14), false},
        {"a comma in the type: 22", discovery("T,x", "U", "S", Block14), false},
        // Found by fuzzing: 21 values, but the serial number where the address begins.
        {"a comma in the type and a later element fewer: 21, shifted", discovery("T,x", "U", "S", Block14, 1),
         false},
        {"a quoted unit name with a blank stays one value", discovery("T", "\"Unit 1\"", "S", Block14), true},
        {"an extra address byte takes a later element's place", discovery("T", "U", "S", Block14 + "\x07", 1),
         true},
        {"a MAC part that is not a number (8-byte block, 8 later elements)",
         discovery("T", "U", "S", Block14.left(8), 8), false},
        {"an element running past the end ends the walk",
         discovery("T", "U", "S", Block14).append(hex("0009 41")), true},
        {"a header only", hex("0002 01F0"), false},
    };
    for (const Case &c : cases) {
        QStringList memo;
        EXPECT_EQ(tg::ParseDiscoveryAnswer(c.datagram, &memo).has_value(), c.taken) << c.what;
        EXPECT_FALSE(memo.isEmpty()) << c.what;
    }

    const std::optional<tunitdata> unit =
        tg::ParseDiscoveryAnswer(discovery("KRV27-A", "\"Line 3\"", "1001", Block14));
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->DeviceType, "KRV27-A");
    EXPECT_EQ(unit->Name, "Line 3");
    EXPECT_EQ(unit->Serialnumber, "1001");
    EXPECT_EQ(unit->IPAddress, "192.168.0.10");
    EXPECT_EQ(unit->Subnetmask, "255.255.255.0");
    EXPECT_EQ(unit->MAC, "00:1A:2B:3C:4D:5E");
}

TEST(DiscoveryAnswers, MemoNamesBothLengthsAndAMismatch)
{
    QStringList memo;
    QByteArray answer = discovery("T", "U", "S", Block14);
    // This is the length field's value, taken before two surplus bytes are appended; the memo's
    // total length includes them.
    const int length = static_cast<int>(answer.size()) - 2;
    answer.append("\x01\x02", 2);                         // two bytes more than the length field says
    EXPECT_TRUE(tg::ParseDiscoveryAnswer(answer, &memo)); // parsing goes on
    ASSERT_EQ(memo.size(), 2);
    EXPECT_EQ(memo[0], QStringLiteral("udpReturn_ReadAll Received: total length %1, length :%2 :0-%2")
                           .arg(answer.size())
                           .arg(length));
    EXPECT_EQ(
        memo[1],
        QStringLiteral("udpReturn_ReadAll: total length %1, length :%2").arg(answer.size()).arg(length));
}

// Only whole names made of dots are rejected: ".." inside "T..U.vkf" passes. A separator, blank,
// shell character, newline or non-ASCII letter makes the name invalid.
TEST(DeviceFileNames, OnlyLettersDigitsDotUnderscoreAndDash)
{
    for (const char *good : {"KRV27.1001.Unit1.vkf", "T..U.vkf", "a_b-c.vkfx", "X"})
        EXPECT_TRUE(tg::IsValidDeviceFileName(QString::fromLatin1(good))) << good;
    for (const char *bad : {"", ".", "..", "a/b.vkf", "../x.vkf", "Unit 1.vkf", "a;reboot.vkf", "a$(id).vkf",
                            "a\\b", "a\nb", "caf\xc3\xa9.vkf"})
        EXPECT_FALSE(tg::IsValidDeviceFileName(QString::fromUtf8(bad))) << bad;
}

// The number is the text between "Version " and "--", read as major*100 + minor*10 + patch, so
// 3.2.1 gives 321. These cases accept 321, 111 and 107 for families 1, 2 and 3 and reject the
// number just below each.
TEST(Firmware, VersionNumberFamilyAndLimit)
{
    struct Case
    {
        QString firmware;
        QString type;
        int number;
        int family;
        bool accepted;
    } cases[] = {
        {"Version 3.2.1 --", "R100", 321, 1, true},
        {"Version 3.2.0 --", "R100", 320, 1, false},
        {"Router Version 4.0.0 -- build 7", "R100", 400, 1, true},
        {"Version 1.1.1 --", "KRV4-LTE", 111, 2, true},
        {"Version 1.1.0 --", "KRV4-LTE", 110, 2, false},
        {"Version 1.0.7 --", "KRV27", 107, 3, true},
        {"Version 1.0.6 --", "X-415-209", 106, 3, false},
        {"Version 1.0.7 --", "KRV42", 107, 2, false}, // "KRV4" is looked for first
        {"Version 3.x.5 --", "R100", 305, 1, false},  // a part that is not a number counts 0
        {"Version 7 --", "R100", 7, 1, false},        // no dot: the rest is the patch
        {"", "R100", 0, 1, false},                    // no answer
        {"Version 3.2.1", "R100", 0, 1, false},       // no "--"
        {"3.9.9 --", "R100", 0, 1, false},            // no "Version "
        {"-- Version 3.2.1", "R100", 0, 1, false},    // marks the wrong way round
    };
    for (const Case &c : cases) {
        const int v = TForm_Config_Unit::FirmwareNumber(c.firmware);
        const int family = TForm_Config_Unit::FirmwareFamily(c.type);
        EXPECT_EQ(v, c.number) << c.firmware.toStdString();
        EXPECT_EQ(family, c.family) << c.type.toStdString();
        EXPECT_EQ(TForm_Config_Unit::FirmwareAccepted(family, v), c.accepted) << c.firmware.toStdString();
    }
}

// Family 1 runs config_man.sh, families 2 and 3 the cfg script's cp_cfg. Both take the file from
// /var/tmp under its own name.
TEST(Firmware, ActivationCommandPerFamily)
{
    EXPECT_EQ(TFrm_Communication::ActivationCommandLine(1, "R.1.U.vkf"),
              "/bin/config_man.sh /var/tmp/R.1.U.vkf");
    EXPECT_EQ(TFrm_Communication::ActivationCommandLine(2, "K.1.U.vkf"),
              "/etc/rc.d/init.d/cfg cp_cfg /var/tmp/K.1.U.vkf");
    EXPECT_EQ(TFrm_Communication::ActivationCommandLine(3, "K.1.U.vkfx"),
              "/etc/rc.d/init.d/cfg cp_cfg /var/tmp/K.1.U.vkfx");
}

TEST(ConfigFiles, EntriesAndTheirParts)
{
    // The extension is dropped and the dots become bars, so an empty serial stays an empty middle
    // part.
    EXPECT_EQ(TForm_Config_Unit::FileEntry("T.S.U.vkf"), "T|S|U");
    EXPECT_EQ(TForm_Config_Unit::FileEntry("T..U.vkfx"), "T||U");
    // SplitFileEntry reverses FileEntry. Parts after the third are joined back onto the unit name
    // with dots, and a lone part is only the type.
    struct Case
    {
        QString entry, type, serial, unit;
    } cases[] = {
        {"T|S|U", "T", "S", "U"},
        {"T||U", "T", "", "U"},
        {"T|S|Line 3|1", "T", "S", "Line 3.1"}, // a dot of the unit name comes back
        {"T", "T", "", ""},
    };
    for (const Case &c : cases) {
        const auto parts = TForm_Config_Unit::SplitFileEntry(c.entry);
        EXPECT_EQ(parts.deviceType, c.type) << c.entry.toStdString();
        EXPECT_EQ(parts.serialNumber, c.serial) << c.entry.toStdString();
        EXPECT_EQ(parts.unitName, c.unit) << c.entry.toStdString();
    }
}
