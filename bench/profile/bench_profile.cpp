// Loading the client's settings from files with long sections (a file edited by hand, or one something
// appended to), against one plain pass over the same file with as many look-ups. The loader reads
// every key once; its time should grow with the file's length, not with its square.
#include "client/core/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

using namespace quarvo::client;

namespace {

QTemporaryDir *root = nullptr;

// A settings file whose [GENERAL] section holds `filler` keys of no meaning besides the real ones.
QString writeSettings(int filler)
{
    const QString path = SettingsFilePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    QByteArray text = "[GENERAL]\r\nlogin_username=tech1\r\nlogin_password_crypt=086\r\n";
    for (int i = 0; i < filler; ++i)
        text += "unused_key_" + QByteArray::number(i) + "=value\r\n";
    text += "[SERVER0]\r\nname=Lab\r\nservername=198.18.0.1\r\n";
    f.write(text);
    return path;
}

void BM_LoadSettings(benchmark::State &state)
{
    writeSettings(int(state.range(0)));
    for (auto _ : state) {
        tGlobal g;
        tServerList list;
        LoadSettings(g, list);
        benchmark::DoNotOptimize(g.login_username);
    }
    state.SetComplexityN(state.range(0));
}

// The anchor: one pass over the same file (read, cut into lines, keys into a hash) and as many look-ups as
// the loader makes (about 600: the general keys and eight keys of 64 server slots).
void BM_OnePassAnchor(benchmark::State &state)
{
    const QString path = writeSettings(int(state.range(0)));
    for (auto _ : state) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            std::abort();
        QHash<QString, QString> keys;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QString text = QString::fromUtf8(line).trimmed();
            const qsizetype eq = text.indexOf(QLatin1Char('='));
            if (eq > 0)
                keys.insert(text.left(eq).toLower(), text.mid(eq + 1));
        }
        int found = 0;
        for (int i = 0; i < 600; ++i)
            found += keys.contains(QStringLiteral("key%1").arg(i % 80)) ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK(BM_LoadSettings)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_OnePassAnchor)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->Complexity();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    root = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/quarvo-bench-profile-XXXXXX"));
    qputenv("QUARVO_ROOT", root->path().toUtf8());
    SetSettingsErrorHandler([](const QString &) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    delete root;
    return 0;
}
