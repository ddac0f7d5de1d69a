#include "app/temp_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Temporaries written beside their place, and the clean-up of what killed
// runs left: a temporary belongs to its run from the moment it exists,
// however the clean-up of a second run started meanwhile interleaves.
class TempFileTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void commit_replaces_and_failure_removes();
    void clean_up_removes_only_what_is_stale_data();
    void clean_up_removes_only_what_is_stale();
    void made_temporary_survives_a_concurrent_clean_up_data();
    void made_temporary_survives_a_concurrent_clean_up();

private:
    QByteArray folder() const { return QFile::encodeName(dir->path()); }
    QStringList temporaries() const
    {
        return QDir(dir->path()).entryList({".pelmrun.*.part"}, QDir::AllEntries | QDir::Hidden | QDir::System);
    }

    std::unique_ptr<QTemporaryDir> dir;
};

namespace {

bool exists_unfollowed(const QByteArray& path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0;
}

// Runs `body` on a second thread until `stop` is set.
class Beside {
public:
    explicit Beside(std::function<void()> body)
        : thread_([this, body] {
            while (!stop_)
                body();
        })
    {
    }
    ~Beside()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_ {false};
    std::thread thread_;
};

} // namespace

void TempFileTest::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TempFileTest::commit_replaces_and_failure_removes()
{
    const QByteArray target = folder() + "/font.ttf";
    QVERIFY(QFile(QFile::decodeName(target)).open(QIODevice::WriteOnly));
    QByteArray kept;
    {
        TempFile temp(folder());
        QVERIFY(temp.valid());
        QCOMPARE(::write(temp.fd(), "new", 3), ssize_t(3));
        QVERIFY(temp.set_mode(0640));
        QVERIFY(temp.commit(target));
    }
    QCOMPARE(QFile(QFile::decodeName(target)).size(), qint64(3));
    {
        TempFile temp(folder());
        QVERIFY(temp.valid());
        kept = temp.path();
        QVERIFY(exists_unfollowed(kept));
    }
    // Not committed: gone with its object.
    QVERIFY(!exists_unfollowed(kept));
    QCOMPARE(temporaries(), QStringList());
}

void TempFileTest::clean_up_removes_only_what_is_stale_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("kind");  // file, locked file, link, folder
    QTest::addColumn<bool>("removed");

    const QByteArray temp = ".pelmrun.0123456789abcdef.part";
    QTest::newRow("a file a killed run left") << temp << QByteArray("file") << true;
    QTest::newRow("a file a live run holds") << temp << QByteArray("locked file") << false;
    // Left when a run is killed while it replaces links; never followed.
    QTest::newRow("a link a killed run left") << temp << QByteArray("link") << true;
    QTest::newRow("a dangling link a killed run left") << temp << QByteArray("dangling link") << true;
    QTest::newRow("a folder of that name") << temp << QByteArray("folder") << false;
    QTest::newRow("a file of another name") << QByteArray(".pelmrun.0123456789abcdeg.part") << QByteArray("file")
                                            << false;
    QTest::newRow("a link of another name") << QByteArray(".pelmrun-kept.part") << QByteArray("link") << false;
}

void TempFileTest::clean_up_removes_only_what_is_stale()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, kind);
    QFETCH(bool, removed);

    const QByteArray path = folder() + '/' + name;
    const QByteArray font = folder() + "/font.ttf";
    QVERIFY(QFile(QFile::decodeName(font)).open(QIODevice::WriteOnly));
    int lock = -1;
    if (kind == "folder") {
        QVERIFY(QDir().mkdir(QFile::decodeName(path)));
    } else if (kind.endsWith("link")) {
        QCOMPARE(::symlink(kind == "link" ? "font.ttf" : "missing.ttf", path.constData()), 0);
    } else {
        QVERIFY(QFile(QFile::decodeName(path)).open(QIODevice::WriteOnly));
        if (kind == "locked file") {
            lock = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            QVERIFY(lock >= 0);
            QCOMPARE(::flock(lock, LOCK_EX | LOCK_NB), 0);
        }
    }

    remove_stale_temp_files(folder());
    if (lock >= 0)
        ::close(lock);

    QCOMPARE(exists_unfollowed(path), !removed);
    // What a link led to is never touched.
    QVERIFY(exists_unfollowed(font));
}

void TempFileTest::made_temporary_survives_a_concurrent_clean_up_data()
{
    QTest::addColumn<bool>("link");
    QTest::newRow("file") << false;
    QTest::newRow("link") << true;
}

// A second run's clean-up, over and over, beside one run that makes
// temporaries one after another and puts each in place: none of them may
// be taken from it.
void TempFileTest::made_temporary_survives_a_concurrent_clean_up()
{
    QFETCH(bool, link);
    constexpr int kTemporaries = 3000;
    const QByteArray here = folder();
    const QByteArray target = here + "/font.ttf";
    int lost = 0;
    {
        const Beside clean_up([here] { remove_stale_temp_files(here); });
        for (int i = 0; i < kTemporaries; ++i) {
            if (link) {
                if (!put_link(here, target, "a" + QByteArray::number(i % 2) + ".ttf"))
                    ++lost;
                continue;
            }
            TempFile temp(here);
            QVERIFY2(temp.valid(), strerror(temp.error()));
            if (!temp.commit(target))
                ++lost;
        }
    }
    QCOMPARE(lost, 0);
    QCOMPARE(temporaries(), QStringList());
}

QTEST_GUILESS_MAIN(TempFileTest)
#include "tst_temp_file.moc"
