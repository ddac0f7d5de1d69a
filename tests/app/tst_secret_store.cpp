/*
 * Checks that a SecretStore keyed by a settings-file path finds its secret again from a fresh
 * object, replaces its item on a second store, keeps the items of different files apart and
 * reports a missing item without an error. Every path lies in one temporary folder, and init skips
 * each test when no keyring is at hand.
 */
#include "app/secret_store.h"
#include "tests/app/private_keyring.h"

#include <QTemporaryDir>
#include <QtTest>

// Runs against the real Secret Service that scripts/with_session.sh starts:
// a private bus with an unlocked gnome-keyring.
class SecretStoreTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { keep_away_from_user_keyring(); }
    void init();
    void missing_item_is_not_an_error();
    void store_then_lookup_data();
    void store_then_lookup();
    void store_replaces_earlier_item();
    void items_are_per_settings_file();

private:
    QString settings_path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

void SecretStoreTest::init()
{
    PELM_REQUIRE_KEYRING();
    QVERIFY(dir.isValid());
}

void SecretStoreTest::missing_item_is_not_an_error()
{
    SecretStore store(settings_path("never-stored.ini"));
    QString secret = "untouched";
    // A missing item gives false with an empty last_error, and the out-parameter is left as it was
    // rather than cleared.
    QVERIFY(!store.lookup(&secret));
    QCOMPARE(store.last_error(), QString());
    QCOMPARE(secret, QString("untouched"));
}

void SecretStoreTest::store_then_lookup_data()
{
    QTest::addColumn<QString>("secret");
    QTest::newRow("Basic value") << QString("dXNlcjpwYXNz");
    QTest::newRow("non-ASCII text") << QString::fromUtf8("пользователь:пароль");
    QTest::newRow("lone colon") << QString("Og==");
}

void SecretStoreTest::store_then_lookup()
{
    QFETCH(QString, secret);
    // The data tag as file name gives each row an item of its own, so one row cannot read
    // another's secret.
    const QString path = settings_path(QTest::currentDataTag());
    SecretStore writer(path);
    QVERIFY2(writer.store(secret), qPrintable(writer.last_error()));

    // A second object, as a later start would make.
    SecretStore reader(path);
    QString found;
    QVERIFY2(reader.lookup(&found), qPrintable(reader.last_error()));
    QCOMPARE(found, secret);
}

void SecretStoreTest::store_replaces_earlier_item()
{
    const QString path = settings_path("replace.ini");
    SecretStore store(path);
    QVERIFY(store.store("first"));
    QVERIFY(store.store("second"));
    QString found;
    QVERIFY(store.lookup(&found));
    QCOMPARE(found, QString("second"));

    // Exactly one item remains for the file.
    QProcess tool;
    // The item is searched by its settings-file attribute, the path; each item found adds one
    // "secret = " line to the output, so counting those lines counts items.
    tool.start("secret-tool", {"search", "--all", "settings-file", path});
    QVERIFY(tool.waitForFinished(10000));
    const QString out = QString::fromUtf8(tool.readAllStandardOutput() + tool.readAllStandardError());
    QCOMPARE(out.count("secret = "), 1);
    QVERIFY(out.contains("secret = second"));
}

void SecretStoreTest::items_are_per_settings_file()
{
    SecretStore a(settings_path("a.ini"));
    SecretStore b(settings_path("b.ini"));
    QVERIFY(a.store("for a"));
    QVERIFY(b.store("for b"));
    QString found;
    QVERIFY(a.lookup(&found));
    QCOMPARE(found, QString("for a"));
    // found still holds "for a" here, so this comparison shows that b's lookup wrote over it.
    QVERIFY(b.lookup(&found));
    QCOMPARE(found, QString("for b"));
}

QTEST_GUILESS_MAIN(SecretStoreTest)
#include "tst_secret_store.moc"
