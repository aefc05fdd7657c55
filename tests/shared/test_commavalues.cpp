// The comma-value splitter shared by the service's start command, the portal's answers and the devices'
// configuration answers.
#include "shared/commavalues.h"

#include <gtest/gtest.h>

using namespace quarvo;

TEST(CommaValues, SeparatorsQuotesAndEmptyValues)
{
    const struct
    {
        QString text;
        QStringList values;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"a", {"a"}},
        {"a,b,c", {"a", "b", "c"}},
        {"a,,b", {"a", "", "b"}},
        {"a,b,", {"a", "b", ""}},
        {",", {"", ""}},
        {"a,\r", {"a"}}, // a blank after the last comma ends the line without a value
        {"a,b,c\r", {"a", "b", "c"}},
        {"a, b ,c", {"a", "b", "c"}},
        {"  \t a , b", {"a", "b"}},
        {"a b,c", {"a", "b", "c"}}, // a blank separates too
        {"a\tb\x01"
         "c",
         {"a", "b", "c"}},                                // every character up to the space is a blank
        {"my file.ovpn,srv", {"my", "file.ovpn", "srv"}}, // unquoted: shifts every later value
        {"\"my file.ovpn\",srv", {"my file.ovpn", "srv"}},
        {"\"a b\",\"c,d\",e", {"a b", "c,d", "e"}},
        {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
        {"\"a\"\"b\",c", {"a\"b", "c"}},
        {"\"\",x", {"", "x"}},
        {"\"a\"b,c", {"a", "b", "c"}}, // after the closing quote a new value begins
        {"\"open quote, to the end", {"open quote, to the end"}},
        {"profile.ovpn,192.0.2.10,1194,TCP,none,8080,,1,adaptive",
         {"profile.ovpn", "192.0.2.10", "1194", "TCP", "none", "8080", "", "1", "adaptive"}},
        {QString("a") + QChar(0) + "b", {"a", "b"}}, // NUL counts as a blank
    };
    for (const auto &c : cases)
        EXPECT_EQ(SplitCommaValues(c.text), c.values) << c.text.toStdString();
}
