#include "app/received_file.h"

#include <QtTest>

// What a received file may expand to: generous where the list gives a
// Size, bounded where it does not, and never the last of the free space.
class ReceivedFileTest : public QObject {
    Q_OBJECT
private slots:
    void expansion_limit_data();
    void expansion_limit();
};

void ReceivedFileTest::expansion_limit_data()
{
    QTest::addColumn<int>("listed");
    QTest::addColumn<quint64>("free_bytes");
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<bool>("by_free_space");

    const quint64 plenty = quint64(1) << 50;
    const quint64 mib = 1 << 20;
    QTest::newRow("a Size of 1000") << 1000 << plenty << 2000 + 64 * mib << false;
    QTest::newRow("a Size a little low") << 99999 << plenty << 199998 + 64 * mib << false;
    QTest::newRow("no Size") << 0 << plenty << quint64(0xFFFFFFFFu) << false;
    QTest::newRow("a Size between 2 and 4 GiB, read as negative")
        << int(0xC0000000u) << plenty << 2 * quint64(0xC0000000u) + 64 * mib << false;
    QTest::newRow("the largest Size") << -1 << plenty << 2 * quint64(0xFFFFFFFFu) + 64 * mib << false;
    QTest::newRow("less free than the Size allows") << 100000000 << 80 * mib << 64 * mib << true;
    QTest::newRow("no Size, a small disk") << 0 << 256 * mib << 240 * mib << true;
    QTest::newRow("just the reserve free") << 1000 << 16 * mib << quint64(0) << true;
    QTest::newRow("less than the reserve free") << 1000 << mib << quint64(0) << true;
}

void ReceivedFileTest::expansion_limit()
{
    QFETCH(int, listed);
    QFETCH(quint64, free_bytes);
    QFETCH(quint64, bytes);
    QFETCH(bool, by_free_space);

    const ExpansionLimit limit = ::expansion_limit(listed, free_bytes);
    QCOMPARE(quint64(limit.bytes), bytes);
    QCOMPARE(limit.by_free_space, by_free_space);
}

QTEST_MAIN(ReceivedFileTest)
#include "tst_received_file.moc"
