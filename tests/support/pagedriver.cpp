/*
 * Drives the main window's web page by running JavaScript in it. runInPage turns the callback of
 * runJavaScript into a blocking call by waiting until the callback has run. waitForPage and
 * clickInPage build on runInPage.
 */
#include "tests/support/pagedriver.h"

#include "client/browser/portalwebpage.h"
#include "tests/support/testsupport.h"

#include <QWebEnginePage>

namespace quarvo::test {

QVariant runInPage(client::TForm_Main &main, const QString &script)
{
    QVariant result;
    bool done = false;
    // The page is found by its object name among the main window's children.
    main.findChild<QWebEnginePage *>(QStringLiteral("chrBrowserPage"))
        ->runJavaScript(script, [&](const QVariant &value) {
            result = value;
            done = true;
        });
    // When no answer comes within 10 s, the result stays an invalid QVariant.
    waitFor([&] { return done; }, std::chrono::seconds(10));
    return result;
}

bool waitForPage(client::TForm_Main &main, const QString &addressContains, const QString &elementSelector,
                 std::chrono::milliseconds deadline)
{
    return waitFor(
        [&] {
            const client::IBrowserView &browser = main.roles().browser;
            // The address and loading checks come first, and the script runs only when both pass.
            // The !! turns the query's result into a boolean.
            return browser.MainFrameUrl().toString().contains(addressContains) && !browser.IsLoading() &&
                   runInPage(main, QStringLiteral("!!document.querySelector('%1')").arg(elementSelector))
                       .toBool();
        },
        deadline);
}

bool clickInPage(client::TForm_Main &main, const QString &selector)
{
    // Wrapping the script in a function makes the click's outcome the script's value. The selector
    // is inserted as it is, inside single quotes.
    return runInPage(main, QStringLiteral("(function(){var b=document.querySelector('%1');"
                                          "if(!b)return false;b.click();return true;})()")
                               .arg(selector))
        .toBool();
}

} // namespace quarvo::test
