// The name look-ups' memory: a peer that connects from ever new addresses (one host has a whole IPv6
// network to choose from) must not grow it for as long as the window stays open.
#include "client/netinfo/namelookups.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

using namespace quarvo;
using namespace quarvo::client::netinfo;
using namespace std::chrono_literals;

namespace {

netlink::IpAddress v6(int n)
{
    quint8 bytes[16] = {0x20, 0x01, 0x0d, 0xb8}; // the documentation network
    bytes[14] = quint8(n >> 8);
    bytes[15] = quint8(n);
    return netlink::IpAddress::fromBytes(AF_INET6, bytes);
}

TEST(NameLookups, AddressesThatWentAreForgottenBeyondTheSpareOnes)
{
    TNameLookups lookups([](const netlink::IpAddress &a) -> std::optional<QString> {
        if (a.bytes[15] % 3 == 0)
            return std::nullopt; // some fail: they are remembered as well
        return QStringLiteral("host-%1.example").arg(a.bytes[14] * 256 + a.bytes[15]);
    });
    // Rounds of 500 new addresses each, as refreshes of a table whose peers come and go; only the
    // newest round's addresses are still shown.
    constexpr int rounds = 6, perRound = 500, spare = 200;
    QSet<QByteArray> shown;
    for (int round = 0; round < rounds; ++round) {
        shown.clear();
        for (int i = 0; i < perRound; ++i) {
            const netlink::IpAddress a = v6(round * perRound + i);
            shown.insert(TNameLookups::keyOf(a));
            lookups.start(a);
        }
        ASSERT_TRUE(test::waitFor([&] { return lookups.running() == 0; }, 10s));
        lookups.forget(shown, spare);
        EXPECT_EQ(lookups.remembered(), std::min((round + 1) * perRound, perRound + spare));
    }
    // The shown addresses keep their names (none is looked up again); a forgotten one may be.
    const netlink::IpAddress newest = v6((rounds - 1) * perRound + 1);
    EXPECT_EQ(lookups.state(newest), TNameLookups::State::Resolved);
    EXPECT_EQ(lookups.name(newest), QStringLiteral("host-%1.example").arg((rounds - 1) * perRound + 1));
    EXPECT_EQ(lookups.state(v6(1)), TNameLookups::State::None);
    lookups.start(v6(1));
    EXPECT_TRUE(test::waitFor([&] { return lookups.state(v6(1)) == TNameLookups::State::Resolved; }, 5s));
}

} // namespace
