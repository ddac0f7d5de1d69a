/*
 * Drives the settings dialog ParamsDlg against the PelmRun singleton. It checks the dialog's fixed
 * layout, focus order and prefilled values, and what OK, Cancel, Escape and closing do to the run
 * and to the settings file. initTestCase builds one TempHome for the whole process and checks that
 * the singleton's ini_path lands inside it. Before each test, init resets the server and proxy
 * fields of that shared run and deletes the settings file, so every test starts from the same
 * state. Modal flows go through exec_with, which plays the user's actions from a zero-delay timer
 * once the dialog's own event loop is running.
 */
#include "app/params_dlg.h"
#include "app/pelm_run.h"
#include "app/secret_store.h"
#include "app/settings.h"
#include "tests/app/private_keyring.h"
#include "tests/common/temp_home.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QStyleOptionButton>
#include <QtTest>

#include <functional>
#include <memory>

// The settings dialog under the offscreen platform, on the run singleton
// built in a throw-away home.
class ParamsDlgTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void widgets_data();
    void widgets();
    void widget_order();
    void window();
    void opens_with_focus_on_address();
    void texts_fit_data();
    void texts_fit();
    void box_enables_fields();
    void prefill_proxy_on();
    void prefill_credentials_data();
    void prefill_credentials();
    void prefill_error_data();
    void prefill_error();
    void prefill_address_data();
    void prefill_address();
    void ok_stores_and_accepts();
    void ok_with_box_unchecked_keeps_proxy_settings();
    void ok_with_empty_credentials();
    void reject_data();
    void reject();
    void round_trip_data();
    void round_trip();
    void ok_that_cannot_save_says_so();
    void ok_unchanged_keeps_server_data();
    void ok_unchanged_keeps_server();

private:
    // The one process-wide run: whatever a test sets on it stays for the next test unless init
    // resets that field.
    PelmRun& run() { return PelmRun::instance(); }
    QString ini_path() const;
    template <class W>
    static W* child(ParamsDlg& dlg, const char* name);
    // Runs the dialog modally; `act` runs once the dialog is up.
    static int exec_with(ParamsDlg& dlg, const std::function<void()>& act);

    // Built once in initTestCase and kept until the process ends, because the singleton's paths
    // point into it.
    std::unique_ptr<TempHome> home;
};

QString ParamsDlgTest::ini_path() const
{
    // Computes the expected path on its own, without asking PelmRun. It is the install folder
    // followed by the test binary's base name and ".ini". The name is appended to install()
    // directly, with no separator added here.
    return home->install() + QFileInfo(QCoreApplication::applicationFilePath()).baseName() + ".ini";
}

template <class W>
W* ParamsDlgTest::child(ParamsDlg& dlg, const char* name)
{
    // Searches direct children only, since every widget of the dialog is parented straight to it.
    // A miss logs the name and returns null.
    auto* w = dlg.findChild<W*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
    if (!w)
        qWarning("no %s", name);
    return w;
}

int ParamsDlgTest::exec_with(ParamsDlg& dlg, const std::function<void()>& act)
{
    // The timer is parented to the dialog and can only fire once exec() below has started its
    // event loop, so act always runs against a shown modal dialog.
    QTimer::singleShot(0, &dlg, [&dlg, act] {
        if (!dlg.isVisible())
            return;
        act();
        // A result the action did not bring about ends the loop, so the
        // test fails instead of hanging.
        if (dlg.isVisible())
            dlg.done(-1);
    });
    return dlg.exec();
}

void ParamsDlgTest::initTestCase()
{
    keep_away_from_user_keyring();
    home = std::make_unique<TempHome>();
    QVERIFY(home->valid());
    home->add_recording_xdg_mime();
    // This is the file's first call to run(), made after the temporary home exists, and the path
    // must match the one computed independently.
    QCOMPARE(run().ini_path, ini_path());
}

void ParamsDlgTest::init()
{
    // Sets a plain server at myhost port 7777 with no path, TLS or proxy. Several tests rely on
    // these exact values through the address field and the prefilled proxy state.
    PelmRun& r = run();
    r.last_error.clear();
    r.url = QUrl("myhost");
    r.host = "myhost";
    r.port = 7777;
    r.path.clear();
    r.use_tls = false;
    r.use_proxy = false;
    r.proxy_server.clear();
    r.proxy_params.clear();
    // The settings file outlives each test, so it is removed here. reject() then checks that no
    // new file appears.
    QFile::remove(ini_path());
}

void ParamsDlgTest::cleanup()
{
    // Every test's dialog is a stack object and is already destroyed here, so any top-level widget
    // left at this point is a window a test failed to close.
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

void ParamsDlgTest::cleanupTestCase()
{
    // The temporary home is kept until exit, so the file it holds is removed explicitly.
    QFile::remove(ini_path());
}

void ParamsDlgTest::widgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cls");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("text");

    // The row tag doubles as the object name looked up in widgets().
    auto row = [](const char* name, const char* cls, QRect rect, bool enabled, const char* text) {
        QTest::newRow(name) << QString(name) << QString(cls) << rect << enabled << QString::fromUtf8(text);
    };
    // Geometries are pixel positions inside the fixed 400 x 298 dialog. The three proxy fields are
    // disabled because init leaves use_proxy off, and the address shows the host "myhost" that
    // init set.
    row("error", "QPlainTextEdit", {10, 10, 381, 71}, true, "");
    row("l", "QLabel", {10, 92, 51, 16}, true, "Адрес:");
    row("address", "QLineEdit", {70, 90, 321, 20}, true, "myhost");
    row("use_proxy", "QCheckBox", {150, 120, 241, 20}, true, "Использовать прокси-сервер");
    row("l_2", "QLabel", {41, 152, 101, 16}, true, "HTTP-прокси:");
    row("proxy", "QLineEdit", {150, 150, 241, 20}, false, "");
    row("l_3", "QLabel", {25, 178, 101, 16}, true, "Авторизация");
    row("ln", "QFrame", {130, 180, 261, 16}, true, "");
    row("l_4", "QLabel", {32, 202, 111, 16}, true, "Пользователь:");
    row("user", "QLineEdit", {150, 200, 241, 20}, false, "");
    row("l_5", "QLabel", {82, 232, 61, 16}, true, "Пароль:");
    row("password", "QLineEdit", {150, 230, 241, 20}, false, "");
    row("ok_btn", "QPushButton", {233, 264, 75, 23}, true, "OK");
    row("cancel_btn", "QPushButton", {317, 264, 75, 23}, true, "Отмена");
    row("l_version", "QLabel", {10, 264, 201, 23}, false, "Версия 72.19.5.36");
}

void ParamsDlgTest::widgets()
{
    QFETCH(QString, name);
    QFETCH(QString, cls);
    QFETCH(QRect, geometry);
    QFETCH(bool, enabled);
    QFETCH(QString, text);

    ParamsDlg dlg(nullptr);
    auto* w = dlg.findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
    QVERIFY(w);
    // Compares the exact class name, so a subclass of the expected widget class also fails.
    QCOMPARE(QString(w->metaObject()->className()), cls);
    QCOMPARE(w->geometry(), geometry);
    QCOMPARE(w->isEnabled(), enabled);
    QString shown;
    // QLabel is tested first. QAbstractButton covers both the check box and the push buttons. The
    // separator QFrame matches no branch, so its shown text stays empty.
    if (auto* label = qobject_cast<QLabel*>(w))
        shown = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        shown = button->text();
    else if (auto* line = qobject_cast<QLineEdit*>(w))
        shown = line->text();
    else if (auto* edit = qobject_cast<QPlainTextEdit*>(w))
        shown = edit->toPlainText();
    QCOMPARE(shown, text);
}

void ParamsDlgTest::widget_order()
{
    ParamsDlg dlg(nullptr);
    QStringList names;
    // children() lists objects in the order they were parented, so this pins the creation order.
    for (QObject* o : dlg.children())
        if (o->isWidgetType())
            names << o->objectName();
    const QStringList expected{"error", "l",  "address", "use_proxy", "l_2",    "proxy",      "l_3",      "ln",
                               "l_4",   "user", "l_5",   "password",  "ok_btn", "cancel_btn", "l_version"};
    QCOMPARE(names, expected);

    // Keyboard focus follows the creation order.
    QStringList chain;
    QWidget* w = child<QWidget>(dlg, "error");
    // Walks the focus chain from the error box and keeps only widgets that accept Tab focus, which
    // skips labels and the separator. The cap of 20 steps ends the loop if the chain cycles before
    // seven names are found.
    for (int i = 0; i < 20 && chain.size() < 7; ++i) {
        if (w->focusPolicy() & Qt::TabFocus)
            chain << w->objectName();
        w = w->nextInFocusChain();
    }
    QCOMPARE(chain, QStringList({"error", "address", "use_proxy", "proxy", "user", "password", "ok_btn"}));
}

void ParamsDlgTest::window()
{
    ParamsDlg dlg(nullptr);
    QCOMPARE(dlg.objectName(), QString("ParamsDlg"));
    // Equal size, minimum and maximum make the window non-resizable at exactly this size.
    QCOMPARE(dlg.size(), QSize(400, 298));
    QCOMPARE(dlg.minimumSize(), QSize(400, 298));
    QCOMPARE(dlg.maximumSize(), QSize(400, 298));
    QCOMPARE(dlg.windowTitle(), QString::fromUtf8("Параметры"));
    QVERIFY(!(dlg.windowFlags() & Qt::WindowContextHelpButtonHint));
    // No layout: every child sits at the absolute geometry checked in widgets().
    QVERIFY(!dlg.layout());

    auto* error = child<QPlainTextEdit>(dlg, "error");
    QVERIFY(error->isReadOnly());
    QCOMPARE(error->contextMenuPolicy(), Qt::NoContextMenu);
    QCOMPARE(error->placeholderText(), QString::fromUtf8("Неизвестная ошибка"));
    QCOMPARE(child<QLineEdit>(dlg, "password")->echoMode(), QLineEdit::Password);
    QCOMPARE(child<QFrame>(dlg, "ln")->frameShape(), QFrame::HLine);
    QCOMPARE(child<QFrame>(dlg, "ln")->frameShadow(), QFrame::Sunken);
    QCOMPARE(child<QLabel>(dlg, "l")->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    QCOMPARE(child<QLabel>(dlg, "l_version")->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    for (const char* name : {"l_2", "l_3", "l_4", "l_5"})
        QCOMPARE(child<QLabel>(dlg, name)->alignment(), Qt::AlignRight | Qt::AlignVCenter);

    // One slot of its own, no signals or properties.
    const QMetaObject* mo = dlg.metaObject();
    QCOMPARE(QString(mo->className()), QString("ParamsDlg"));
    // methodCount minus methodOffset counts only the methods ParamsDlg declares itself. Its single
    // slot has a name of the on_<object>_<signal> form that QMetaObject::connectSlotsByName
    // matches.
    QCOMPARE(mo->methodCount() - mo->methodOffset(), 1);
    QCOMPARE(mo->method(mo->methodOffset()).methodSignature(), QByteArray("on_ok_btn_clicked()"));
    QCOMPARE(mo->method(mo->methodOffset()).access(), QMetaMethod::Private);
    // Equal count and offset means ParamsDlg adds no properties of its own.
    QCOMPARE(mo->propertyCount(), mo->propertyOffset());
}

void ParamsDlgTest::opens_with_focus_on_address()
{
    ParamsDlg dlg(nullptr);
    dlg.show();
    // Waits until the window is active, because focusWidget() is only meaningful once it is.
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QCOMPARE(QApplication::focusWidget(), child<QLineEdit>(dlg, "address"));
    // What the user types lands in the address.
    QTest::keyClick(dlg.windowHandle(), Qt::Key_X);
    // The key goes to the window and reaches the focused field. The text was "myhost", so
    // "myhostx" is expected, and the check allows for where the cursor sits.
    QVERIFY(child<QLineEdit>(dlg, "address")->text().endsWith('x'));
    dlg.hide();
}

void ParamsDlgTest::texts_fit_data()
{
    QTest::addColumn<QString>("error");
    QTest::newRow("no error") << QString();
    QTest::newRow("an error") << QString::fromUtf8("(502) Bad Gateway\nПревышено время ожидания ответа");
}

// Every text read whole, measured with the widgets' own fonts; the test runs
// at the default font and again at 125 % (QT_FONT_DPI=120).
void ParamsDlgTest::texts_fit()
{
    QFETCH(QString, error);
    // Set before construction, because the dialog reads the run when it is built.
    run().last_error = error;
    ParamsDlg dlg(nullptr);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));

    // Width a text lacks in the widget, and the same at the fixed geometry.
    auto lack = [](QWidget* w, int width) -> int {
        const QFontMetrics fm = w->fontMetrics();
        if (auto* label = qobject_cast<QLabel*>(w))
            return fm.horizontalAdvance(label->text()) - (width - (w->width() - label->contentsRect().width()));
        if (auto* box = qobject_cast<QCheckBox*>(w)) {
            QStyleOptionButton option;
            option.initFrom(box);
            option.rect.setWidth(width);
            // The style computes the text area left once the check box indicator and its spacing
            // are taken out.
            const QRect room = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
            return fm.horizontalAdvance(box->text()) - room.width();
        }
        // Any widget that is neither a label nor a check box is treated as a push button.
        auto* button = qobject_cast<QPushButton*>(w);
        QStyleOptionButton option;
        option.initFrom(button);
        option.rect.setWidth(width);
        const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        return fm.horizontalAdvance(button->text()) - room.width();
    };
    // The second value is each widget's designed width from widgets_data, which is the width the
    // dialog starts from before any widening.
    const std::pair<const char*, int> texts[] = {{"l", 51},         {"use_proxy", 241}, {"l_2", 101},
                                                 {"l_3", 101},      {"l_4", 111},       {"l_5", 61},
                                                 {"ok_btn", 75},    {"cancel_btn", 75}, {"l_version", 201}};
    int lacked = 0;
    for (const auto& text : texts) {
        QWidget* w = child<QWidget>(dlg, text.first);
        // Measured at the current width, which may already have been widened to fit.
        QVERIFY2(lack(w, w->width()) <= 0, text.first);
        // The letters themselves, not the line spacing around them.
        QVERIFY2(w->fontMetrics().tightBoundingRect(w->property("text").toString()).height() <= w->height(), text.first);
        // Sums the shortfalls at the designed widths. For example, two labels short by 6 and 4
        // pixels give lacked = 10, so the dialog may be 400 to 410 pixels wide.
        lacked += qMax(0, lack(w, text.second));
    }

    // Nothing overlaps and everything lies inside the dialog.
    const QList<QWidget*> widgets = dlg.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    // Checks every pair; comparing a widget with itself is skipped through a == b.
    for (QWidget* a : widgets) {
        QVERIFY2(dlg.rect().contains(a->geometry()), qPrintable(a->objectName()));
        for (QWidget* b : widgets)
            QVERIFY2(a == b || !a->geometry().intersects(b->geometry()),
                     qPrintable(a->objectName() + " over " + b->objectName()));
    }

    // 400 x 298 where the texts fit; otherwise wider by no more than they lack.
    QCOMPARE(dlg.height(), 298);
    QVERIFY(dlg.width() >= 400 && dlg.width() <= 400 + lacked);
    if (lacked == 0)
        QCOMPARE(dlg.size(), QSize(400, 298));
    // Even when widened, the dialog stays fixed at whatever size it ends up with.
    QCOMPARE(dlg.minimumSize(), dlg.size());
    QCOMPARE(dlg.maximumSize(), dlg.size());
    dlg.hide();
}

void ParamsDlgTest::box_enables_fields()
{
    ParamsDlg dlg(nullptr);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    auto* box = child<QCheckBox>(dlg, "use_proxy");
    const QList<QLineEdit*> fields{child<QLineEdit>(dlg, "proxy"), child<QLineEdit>(dlg, "user"),
                                   child<QLineEdit>(dlg, "password")};
    for (QLineEdit* f : fields)
        QVERIFY(!f->isEnabled());

    // Each click toggles the box, and all three fields follow its state both ways.
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(box->isChecked());
    for (QLineEdit* f : fields)
        QVERIFY(f->isEnabled());

    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(!box->isChecked());
    for (QLineEdit* f : fields)
        QVERIFY(!f->isEnabled());
}

void ParamsDlgTest::prefill_proxy_on()
{
    run().use_proxy = true;
    run().proxy_server = "proxy.lan:3128";
    // The run holds the stored form; the dialog splits it back into separate user and password
    // fields.
    run().proxy_params = basic_credentials("u", "p");
    ParamsDlg dlg(nullptr);
    QVERIFY(child<QCheckBox>(dlg, "use_proxy")->isChecked());
    for (const char* name : {"proxy", "user", "password"})
        QVERIFY(child<QLineEdit>(dlg, name)->isEnabled());
    QCOMPARE(child<QLineEdit>(dlg, "proxy")->text(), QString("proxy.lan:3128"));
    QCOMPARE(child<QLineEdit>(dlg, "user")->text(), QString("u"));
    QCOMPARE(child<QLineEdit>(dlg, "password")->text(), QString("p"));
}

void ParamsDlgTest::prefill_credentials_data()
{
    QTest::addColumn<QString>("params");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    // Each row pairs a stored proxy_params value with the fields the dialog shows. The rows expect
    // a split at the first colon only, everything in user when there is no colon, decoding that
    // stops at a NUL byte, non-Base64 characters skipped, and the bytes read as UTF-8.
    auto b64 = [](const QByteArray& text) { return QString::fromLatin1(text.toBase64()); };
    QTest::newRow("user and password") << b64("user:pass") << "user" << "pass";
    QTest::newRow("no colon: user only") << b64("lonely") << "lonely" << "";
    QTest::newRow("leading colon: password only") << b64(":secret") << "" << "secret";
    QTest::newRow("colons in the password") << b64("u:p:a:ss:") << "u" << "p:a:ss:";
    QTest::newRow("lone colon") << b64(":") << "" << "";
    QTest::newRow("nothing stored") << "" << "" << "";
    // The value has no Base64 characters at all, so both fields stay empty.
    QTest::newRow("decodes to nothing") << "!!!!" << "" << "";
    QTest::newRow("ends at a NUL byte") << b64(QByteArray("ab\0:cd", 6)) << "ab" << "";
    QTest::newRow("characters outside Base64 skipped") << "dX Nl\ncj*pw" << "user" << "p";
    QTest::newRow("UTF-8") << b64(QString::fromUtf8("юзер:пароль").toUtf8()) << QString::fromUtf8("юзер")
                           << QString::fromUtf8("пароль");
}

void ParamsDlgTest::prefill_credentials()
{
    QFETCH(QString, params);
    QFETCH(QString, user);
    QFETCH(QString, password);
    // use_proxy stays off from init, so only the prefill is exercised here, not the enabling.
    run().proxy_params = params;
    ParamsDlg dlg(nullptr);
    QCOMPARE(child<QLineEdit>(dlg, "user")->text(), user);
    QCOMPARE(child<QLineEdit>(dlg, "password")->text(), password);
    // With the switch off the fields show the values, greyed out.
    QVERIFY(!child<QLineEdit>(dlg, "user")->isEnabled());
}

void ParamsDlgTest::prefill_error_data()
{
    QTest::addColumn<QString>("error");
    QTest::newRow("empty: placeholder shows") << QString();
    QTest::newRow("one line") << QString::fromUtf8("(404) Not Found");
    QTest::newRow("several lines") << QString::fromUtf8("(502) Bad Gateway\nПревышено время ожидания ответа");
}

void ParamsDlgTest::prefill_error()
{
    QFETCH(QString, error);
    run().last_error = error;
    ParamsDlg dlg(nullptr);
    auto* box = child<QPlainTextEdit>(dlg, "error");
    QCOMPARE(box->toPlainText(), error);
    // Each '\n' starts a new block, and an empty document still has one block. So the empty row
    // gives 1 and the two-line row gives 2.
    QCOMPARE(box->document()->blockCount(), error.count('\n') + 1);
    // The placeholder stays set even when there is text; Qt only draws it while the text is empty.
    QCOMPARE(box->placeholderText(), QString::fromUtf8("Неизвестная ошибка"));
}

void ParamsDlgTest::prefill_address_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("shown");
    // The shown URL has its scheme and host lower-cased, as QUrl normalises them.
    QTest::newRow("URL") << "HTTPS://Host:8443/svc" << "https://host:8443/svc";
    QTest::newRow("name and port") << "myhost:8080" << "myhost:8080";
    QTest::newRow("IPv4 with port") << "10.0.0.5:8080" << "10.0.0.5:8080";
    QTest::newRow("name with underscore and port") << "my_host:8080" << "my_host:8080";
}

void ParamsDlgTest::prefill_address()
{
    QFETCH(QString, address);
    QFETCH(QString, shown);
    // Parses the address as if the user had typed it, and stores the result in the run the way a
    // confirmed entry would be held.
    const ServerAddress typed = typed_server_address(address);
    run().url = typed.url;
    run().host = typed.host;
    run().port = typed.port;
    ParamsDlg dlg(nullptr);
    QCOMPARE(child<QLineEdit>(dlg, "address")->text(), shown);
}

void ParamsDlgTest::ok_stores_and_accepts()
{
    // The credentials are read back from SecretStore below, so this test depends on a working
    // keyring.
    PELM_REQUIRE_KEYRING();
    QVERIFY(QDir().mkpath(home->install()));
    // Seeds an older params key, so the test can see OK remove it from the file.
    QVERIFY(TempHome::write_file(ini_path(), "[proxy]\nparams=T0xEOm9sZA==\n"));

    ParamsDlg dlg(nullptr);
    const int result = exec_with(dlg, [&] {
        child<QLineEdit>(dlg, "address")->setText("https://upd.example:8443/svc");
        // The click turns use_proxy on for the dialog; setting the field texts alone would not.
        QTest::mouseClick(child<QCheckBox>(dlg, "use_proxy"), Qt::LeftButton);
        child<QLineEdit>(dlg, "proxy")->setText("proxy.lan:3128");
        child<QLineEdit>(dlg, "user")->setText("bob");
        child<QLineEdit>(dlg, "password")->setText("pa:ss");
        // OK runs the dialog's slot, which accepts and ends exec() before exec_with's fallback
        // done(-1).
        QTest::mouseClick(child<QPushButton>(dlg, "ok_btn"), Qt::LeftButton);
    });
    QCOMPARE(result, int(QDialog::Accepted));

    const PelmRun& r = run();
    // The URL is split into host, port 8443 and path "/svc", and the https scheme sets use_tls.
    QCOMPARE(r.url, QUrl("https://upd.example:8443/svc"));
    QCOMPARE(r.host, QString("upd.example"));
    QCOMPARE(r.port, quint16(8443));
    QCOMPARE(r.path, QString("/svc"));
    QVERIFY(r.use_tls);
    QVERIFY(r.use_proxy);
    QCOMPARE(r.proxy_server, QString("proxy.lan:3128"));
    QCOMPARE(r.proxy_params, basic_credentials("bob", "pa:ss"));

    QSettings file(ini_path(), QSettings::IniFormat);
    QCOMPARE(file.value("server/address").toString(), QString("https://upd.example:8443/svc"));
    // The port is also stored under its own key, next to the full address.
    QCOMPARE(file.value("server/port").toInt(), 8443);
    QCOMPARE(file.value("proxy/enabled").toBool(), true);
    QCOMPARE(file.value("proxy/server").toString(), QString("proxy.lan:3128"));
    // The credentials moved to the secret store; the old ones left the file.
    QVERIFY(!file.contains("proxy/params"));
    // Searches the raw bytes as well, so the new value appears nowhere in the file, under any key.
    QVERIFY(!TempHome::read_file(ini_path()).contains(r.proxy_params.toLatin1()));
    QString kept;
    // The store is looked up by the settings path, the same key the dialog saved under.
    SecretStore store(ini_path());
    QVERIFY2(store.lookup(&kept), qPrintable(store.last_error()));
    QCOMPARE(kept, r.proxy_params);
}

void ParamsDlgTest::ok_with_box_unchecked_keeps_proxy_settings()
{
    QVERIFY(QDir().mkpath(home->install()));
    // Both the file and the run start with the proxy on, so the dialog opens with the box checked.
    QVERIFY(TempHome::write_file(ini_path(), "[proxy]\nenabled=true\nserver=old:1\nparams=T0xEOm9sZA==\n"));
    run().use_proxy = true;
    run().proxy_server = "old:1";
    run().proxy_params = "T0xEOm9sZA==";

    ParamsDlg dlg(nullptr);
    const int result = exec_with(dlg, [&] {
        // This click clears the box that the prefill had checked.
        QTest::mouseClick(child<QCheckBox>(dlg, "use_proxy"), Qt::LeftButton);
        // Not read while the box is clear.
        child<QLineEdit>(dlg, "proxy")->setText("new:2");
        child<QLineEdit>(dlg, "user")->setText("new");
        // Kept as the name alone, with 8080 stored under server/port, as the checks below show.
        child<QLineEdit>(dlg, "address")->setText("myhost:8080");
        QTest::mouseClick(child<QPushButton>(dlg, "ok_btn"), Qt::LeftButton);
    });
    QCOMPARE(result, int(QDialog::Accepted));

    // Only the switch flips. The old server and credentials stay in both the run and the file.
    QVERIFY(!run().use_proxy);
    QCOMPARE(run().proxy_server, QString("old:1"));
    QCOMPARE(run().proxy_params, QString("T0xEOm9sZA=="));
    QCOMPARE(run().host, QString("myhost"));
    QCOMPARE(run().port, quint16(8080));

    QSettings file(ini_path(), QSettings::IniFormat);
    QCOMPARE(file.value("proxy/enabled").toBool(), false);
    QCOMPARE(file.value("proxy/server").toString(), QString("old:1"));
    QCOMPARE(file.value("proxy/params").toString(), QString("T0xEOm9sZA=="));
    QCOMPARE(file.value("server/address").toString(), QString("myhost"));
    QCOMPARE(file.value("server/port").toInt(), 8080);

    // The next start reads neither proxy key.
    PelmRun next;
    QVERIFY(!next.use_proxy);
    QCOMPARE(next.proxy_server, QString());
    QCOMPARE(next.proxy_params, QString());
}

void ParamsDlgTest::ok_with_empty_credentials()
{
    // A lone colon still makes a Basic value, so the header is still sent.
    run().use_proxy = true;
    // use_proxy on makes the box start checked, so OK stores proxy values while user and password
    // stay empty from init.
    ParamsDlg dlg(nullptr);
    const int result = exec_with(dlg, [&] {
        child<QLineEdit>(dlg, "proxy")->setText("p:1");
        QTest::mouseClick(child<QPushButton>(dlg, "ok_btn"), Qt::LeftButton);
    });
    QCOMPARE(result, int(QDialog::Accepted));
    // A non-empty stored value, even though both fields were left empty.
    QCOMPARE(run().proxy_params, QString("Og=="));
}

void ParamsDlgTest::reject_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel button") << "cancel";
    QTest::newRow("Escape key") << "escape";
    QTest::newRow("window closed") << "close";
}

void ParamsDlgTest::reject()
{
    QFETCH(QString, how);
    run().use_proxy = true;
    run().proxy_server = "p:1";
    ParamsDlg dlg(nullptr);
    const int result = exec_with(dlg, [&] {
        // These edits are made and then discarded by every way of rejecting.
        child<QLineEdit>(dlg, "address")->setText("other:1");
        child<QLineEdit>(dlg, "proxy")->setText("q:2");
        if (how == "cancel")
            QTest::mouseClick(child<QPushButton>(dlg, "cancel_btn"), Qt::LeftButton);
        else if (how == "escape")
            QTest::keyClick(child<QLineEdit>(dlg, "address"), Qt::Key_Escape);
        else
            dlg.close();
    });
    QCOMPARE(result, int(QDialog::Rejected));
    // The run keeps init's host and port and the prefilled proxy server. No settings file was
    // written, because init had removed it.
    QCOMPARE(run().host, QString("myhost"));
    QCOMPARE(run().port, quint16(7777));
    QCOMPARE(run().proxy_server, QString("p:1"));
    QVERIFY(!QFile::exists(ini_path()));
}

void ParamsDlgTest::round_trip_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("use_proxy");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // same_url says whether the next start rebuilds exactly the url the dialog stored now.
    QTest::addColumn<bool>("same_url");

    QTest::newRow("https with port and path") << "https://host:8443/svc" << false << "" << "" << true;
    QTest::newRow("URL without path keeps TLS") << "https://host" << false << "" << "" << true;
    QTest::newRow("http URL") << "http://host/x" << false << "" << "" << true;
    QTest::newRow("scheme-less URL") << "//host/x" << false << "" << "" << true;
    // Kept as the name alone, its port in server/port.
    QTest::newRow("name and port") << "myhost:8080" << false << "" << "" << false;
    QTest::newRow("IPv4 with port") << "10.0.0.5:8080" << false << "" << "" << false;
    QTest::newRow("name with underscore and port") << "my_host:8080" << false << "" << "" << false;
    QTest::newRow("proxy with credentials") << "myhost" << true << QString::fromUtf8("пользователь")
                                            << QString::fromUtf8("п:а:р") << true;
    QTest::newRow("proxy with empty credentials") << "myhost" << true << "" << "" << true;
}

void ParamsDlgTest::round_trip()
{
    QFETCH(QString, address);
    QFETCH(bool, use_proxy);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, same_url);
    // Only rows that set proxy credentials touch the secret store.
    if (use_proxy)
        PELM_REQUIRE_KEYRING();

    ParamsDlg dlg(nullptr);
    const int result = exec_with(dlg, [&] {
        child<QLineEdit>(dlg, "address")->setText(address);
        if (use_proxy) {
            QTest::mouseClick(child<QCheckBox>(dlg, "use_proxy"), Qt::LeftButton);
            child<QLineEdit>(dlg, "proxy")->setText("127.0.0.1:3128");
            child<QLineEdit>(dlg, "user")->setText(user);
            child<QLineEdit>(dlg, "password")->setText(password);
        }
        QTest::mouseClick(child<QPushButton>(dlg, "ok_btn"), Qt::LeftButton);
    });
    QCOMPARE(result, int(QDialog::Accepted));

    const PelmRun& stored = run();
    // Built after OK, so it reads back the file the dialog just wrote.
    PelmRun next;
    QCOMPARE(next.host, stored.host);
    QCOMPARE(next.port, stored.port);
    QCOMPARE(next.path, stored.path);
    QCOMPARE(next.use_tls, stored.use_tls);
    // Compared with the row's flag rather than with the run, so a click that did not take effect
    // also fails.
    QCOMPARE(next.use_proxy, use_proxy);
    QCOMPARE(next.proxy_server, stored.proxy_server);
    QCOMPARE(next.proxy_params, stored.proxy_params);
    if (same_url)
        QCOMPARE(next.url, stored.url);
    if (use_proxy)
        QCOMPARE(split_credentials(next.proxy_params), std::make_pair(user, password));
}

void ParamsDlgTest::ok_that_cannot_save_says_so()
{
    // A settings file below a regular file cannot be written, by root either.
    QVERIFY(TempHome::write_file(home->root() + "/plain-file", "x"));
    // A path whose parent folder is a regular file.
    const QString unwritable = home->root() + "/plain-file/pelmrun.ini";
    // Saved and restored, because the shared run would otherwise keep the unwritable path for
    // later tests.
    const QString kept_path = run().ini_path;
    run().ini_path = unwritable;

    ParamsDlg dlg(nullptr);
    QStringList boxes;
    // The message box runs its own modal loop inside the OK handler, so exec_with's single action
    // cannot answer it. This timer polls every 10 ms, records the active box's title and text, and
    // presses its OK button.
    QTimer answerer;
    connect(&answerer, &QTimer::timeout, &dlg, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxes << box->windowTitle() + '|' + box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    answerer.start(10);
    const int result = exec_with(dlg, [&] {
        child<QLineEdit>(dlg, "address")->setText("newhost:8081");
        QTest::mouseClick(child<QPushButton>(dlg, "ok_btn"), Qt::LeftButton);
    });
    // Restored before the comparisons, since a failing QCOMPARE returns from the function at once.
    run().ini_path = kept_path;

    // One box exactly, with %1 replaced by the unwritable path.
    QCOMPARE(boxes, QStringList(QString::fromUtf8("Параметры|Не удалось сохранить параметры в файл:\n%1\n\n"
                                                  "Новые параметры будут действовать только до закрытия программы.")
                                    .arg(unwritable)));
    // The run still goes on with what was typed.
    QCOMPARE(result, int(QDialog::Accepted));
    QCOMPARE(run().host, QString("newhost"));
    QCOMPARE(run().port, quint16(8081));
}

void ParamsDlgTest::ok_unchanged_keeps_server_data()
{
    // shown is what the address field displays after a start has read that section. A name with
    // port 7777, or with no port key, shows bare, while port 1 is appended.
    QTest::addColumn<QByteArray>("ini"); // the [server] section as stored
    QTest::addColumn<QString>("shown");

    // A null array means no settings file is written at all.
    QTest::newRow("no settings file") << QByteArray() << QString::fromLatin1(kDefaultServerHost);
    QTest::newRow("bare name, port 1") << QByteArray("address=localhost\nport=1\n") << "localhost:1";
    QTest::newRow("bare name, default port") << QByteArray("address=localhost\n") << "localhost";
    QTest::newRow("bare name, port 7777") << QByteArray("address=myhost\nport=7777\n") << "myhost";
    // A port written inside the address takes priority over server/port.
    QTest::newRow("name and port") << QByteArray("address=myhost:8080\nport=1\n") << "myhost:8080";
    QTest::newRow("LOCALHOST and port") << QByteArray("address=LOCALHOST:36373\n") << "localhost:36373";
    QTest::newRow("IPv4 and port") << QByteArray("address=127.0.0.1:36373\n") << "127.0.0.1:36373";
    QTest::newRow("IPv4, port apart") << QByteArray("address=127.0.0.1\nport=36373\n") << "127.0.0.1:36373";
    QTest::newRow("underscore name and port") << QByteArray("address=my_host:8080\n") << "my_host:8080";
    QTest::newRow("Cyrillic name and port") << QString::fromUtf8("address=сервер:8080\n").toUtf8()
                                            << QString::fromUtf8("сервер:8080");
    QTest::newRow("https with port and path") << QByteArray("address=https://host:8443/svc\nport=1\n")
                                              << "https://host:8443/svc";
    // A URL with no port of its own takes the one from server/port.
    QTest::newRow("https, port from server/port") << QByteArray("address=https://host/svc\nport=8443\n")
                                                  << "https://host:8443/svc";
    QTest::newRow("http, no server/port") << QByteArray("address=http://host/x\n") << "http://host/x";
    QTest::newRow("http, port from server/port") << QByteArray("address=http://host/x\nport=9090\n")
                                                 << "http://host:9090/x";
    QTest::newRow("URL without path") << QByteArray("address=https://host\n") << "https://host";
    QTest::newRow("URL without path, port apart") << QByteArray("address=https://host\nport=444\n")
                                                  << "https://host:444";
    QTest::newRow("scheme-less URL") << QByteArray("address=//host/x\nport=81\n") << "//host:81/x";
}

void ParamsDlgTest::ok_unchanged_keeps_server()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, shown);

    QVERIFY(QDir().mkpath(home->install()));
    // isNull, not isEmpty, separates the "no file" row from any written section.
    if (!ini.isNull())
        QVERIFY(TempHome::write_file(ini_path(), "[server]\n" + ini));
    // The settings as a start reads them, in the run the dialog works on.
    PelmRun started;
    // Copied into the singleton because the dialog reads the server only from there.
    PelmRun& r = run();
    r.url = started.url;
    r.host = started.host;
    r.port = started.port;
    r.path = started.path;
    r.use_tls = started.use_tls;

    ParamsDlg dlg(nullptr);
    QString seen;
    const int result = exec_with(dlg, [&] {
        // Read before OK, since the text is what the user would see and confirm unchanged.
        seen = child<QLineEdit>(dlg, "address")->text();
        QTest::mouseClick(child<QPushButton>(dlg, "ok_btn"), Qt::LeftButton);
    });
    QCOMPARE(result, int(QDialog::Accepted));
    QCOMPARE(seen, shown);

    // The run goes on with the same server, and so does the next start.
    QCOMPARE(r.host, started.host);
    QCOMPARE(r.port, started.port);
    QCOMPARE(r.path, started.path);
    QCOMPARE(r.use_tls, started.use_tls);
    PelmRun next;
    QCOMPARE(next.host, started.host);
    QCOMPARE(next.port, started.port);
    QCOMPARE(next.path, started.path);
    QCOMPARE(next.use_tls, started.use_tls);
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The font Qt gives windows on an X11 desktop without font settings, the
    // one users see; the offscreen platform's own 12 pt is no desktop's.
    QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9));
    ParamsDlgTest test;
    // Runs every private slot of the test object in declaration order, with the data-driven ones
    // once per row.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_params_dlg.moc"
