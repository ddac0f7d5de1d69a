/*
 * Drives a DownloadProgress through a row's sequence of steps and checks where its bar stands
 * after each one. The rows show each file's start_file giving it a share of the bar, announce
 * giving the reply's size, and received bytes moving the bar through that share in proportion,
 * never past it. finish_file brings the bar to the end of the share, even for a file that failed
 * or never announced its size. Negative shares count as none, and sums stay clamped at INT_MAX.
 */
#include "app/download_progress.h"

#include <QtTest>

#include <climits>

// One step of a run as the window sees it.
struct Step {
    // The amount is the share for Start, the announced size for Announce, the bytes received for
    // Receive, and is unused for Finish.
    enum Kind { Start, Announce, Receive, Finish } kind;
    qint64 amount;
    int value; // where the bar stands afterwards
};
Q_DECLARE_METATYPE(QVector<Step>)

class DownloadProgressTest : public QObject {
    Q_OBJECT
private slots:
    void steps_data();
    void steps();
};

void DownloadProgressTest::steps_data()
{
    QTest::addColumn<QVector<Step>>("steps");
    using S = Step;
    // Share 1000 and 400 bytes announced: each 100 received moves the bar 1000 * 100 / 400 = 250.
    QTest::newRow("even chunks of one file") << QVector<Step>{
        {S::Start, 1000, 0}, {S::Announce, 400, 0}, {S::Receive, 100, 250}, {S::Receive, 100, 500},
        {S::Receive, 100, 750}, {S::Receive, 100, 1000}, {S::Finish, 0, 1000}};
    // The first chunk arrives before its header is read.
    QTest::newRow("announced after the first chunk") << QVector<Step>{
        {S::Start, 1000, 0}, {S::Receive, 100, 0}, {S::Announce, 400, 250}, {S::Receive, 300, 1000}};
    // A file ten times the size (uncompressed, say) of what its share says
    // still moves only through its share.
    QTest::newRow("files move through their own shares") << QVector<Step>{
        {S::Start, 200, 0},   {S::Announce, 24 << 20, 0}, {S::Receive, 12 << 20, 100}, {S::Receive, 12 << 20, 200},
        {S::Finish, 0, 200},  {S::Start, 800, 200},       {S::Announce, 10, 200},      {S::Receive, 5, 600},
        {S::Receive, 5, 1000}, {S::Finish, 0, 1000}};
    QTest::newRow("a failed file still counts when its turn ends") << QVector<Step>{
        {S::Start, 300, 0}, {S::Announce, 1000, 0}, {S::Receive, 500, 150}, {S::Finish, 0, 300},
        {S::Start, 700, 300}, {S::Announce, 7, 300}, {S::Receive, 7, 1000}};
    QTest::newRow("no header: no movement until the turn ends") << QVector<Step>{
        {S::Start, 500, 0}, {S::Receive, 100, 0}, {S::Finish, 0, 500}};
    QTest::newRow("more than announced stays at the share") << QVector<Step>{
        {S::Start, 100, 0}, {S::Announce, 10, 0}, {S::Receive, 50, 100}};
    QTest::newRow("empty reply announced") << QVector<Step>{
        {S::Start, 100, 0}, {S::Announce, 0, 0}, {S::Receive, 0, 0}, {S::Finish, 0, 100}};
    QTest::newRow("negative share counts as none") << QVector<Step>{
        {S::Start, -5, 0}, {S::Announce, 10, 0}, {S::Receive, 10, 0}, {S::Finish, 0, 0}};
    // Share INT_MAX and 2^40 bytes announced: half of them received stands at INT_MAX / 2,
    // computed without overflowing.
    QTest::newRow("huge reply and share do not overflow") << QVector<Step>{
        {S::Start, INT_MAX, 0}, {S::Announce, qint64(1) << 40, 0}, {S::Receive, qint64(1) << 39, INT_MAX / 2},
        {S::Receive, qint64(1) << 39, INT_MAX}};
    QTest::newRow("beyond INT_MAX in all stays at INT_MAX") << QVector<Step>{
        {S::Start, INT_MAX, 0}, {S::Finish, 0, INT_MAX}, {S::Start, 10, INT_MAX}, {S::Finish, 0, INT_MAX}};
}

void DownloadProgressTest::steps()
{
    QFETCH(QVector<Step>, steps);
    // A fresh DownloadProgress for every row, its bar starting at 0.
    DownloadProgress progress;
    int i = 0;
    for (const Step& step : steps) {
        switch (step.kind) {
        // start_file takes an int share; every row's share fits one.
        case Step::Start: progress.start_file(static_cast<int>(step.amount)); break;
        case Step::Announce: progress.announce(step.amount); break;
        case Step::Receive: progress.receive(step.amount); break;
        case Step::Finish: progress.finish_file(); break;
        }
        // Checked after every step; the message names the step's index together with the expected
        // and actual values.
        QVERIFY2(progress.value() == step.value,
                 qPrintable(QStringLiteral("step %1: %2 instead of %3").arg(i).arg(progress.value()).arg(step.value)));
        ++i;
    }
}

QTEST_GUILESS_MAIN(DownloadProgressTest)
#include "tst_download_progress.moc"
