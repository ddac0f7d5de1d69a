/*
 * Builds the connection-settings form at fixed pixel positions, fills it from the shared run
 * object and hands the typed values to store_settings on OK. setup_ui places every widget and sets
 * its text, then fit_texts moves and widens the widgets by what those texts need. The proxy check
 * box enables the three proxy fields through signal connections, and OK reaches its slot by the
 * button's object name.
 */
#include "app/params_dlg.h"

#include "app/pelm_run.h"
#include "app/server_address.h"
#include "app/settings.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 298;
// The form's left margin, the space between the address label and its
// field, and between the version label and the OK button.
constexpr int kMargin = 10;
// 10 + 51 + 9 = 70, the address field's x, so an address label that fits in its 51 pixels moves
// nothing.
constexpr int kLabelGap = 9;
// Likewise 10 + 201 + 22 = 233, OK's x, so a version label at its default width adds no width.
constexpr int kVersionGap = 22;

// Width the widget's text needs, as its style lays the text out.
int needed_width(QWidget* widget)
{
    const QFontMetrics fm = widget->fontMetrics();
    // A label needs the larger of its size hint and its text's advance.
    if (auto* label = qobject_cast<QLabel*>(widget))
        return qMax(label->sizeHint().width(), fm.horizontalAdvance(label->text()));
    auto* button = qobject_cast<QAbstractButton*>(widget);
    QStyleOptionButton option;
    option.initFrom(button);
    const bool check_box = qobject_cast<QCheckBox*>(widget) != nullptr;
    // A button's overhead beyond its text is its width less the style's contents rectangle (the
    // indicator for a check box, the padding for a push button); text advance plus that overhead
    // gives the width it needs.
    const QRect room = button->style()->subElementRect(
        check_box ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
    return fm.horizontalAdvance(button->text()) + button->width() - room.width();
}

// Places a named child at an absolute position, outside any layout, so fit_texts has to move it by
// hand.
template <class W>
W* make(QWidget* parent, const char* name, int x, int y, int w, int h)
{
    auto* widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(QRect(x, y, w, h));
    return widget;
}

} // namespace

ParamsDlg::ParamsDlg(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui>()), run(&PelmRun::instance())
{
    setup_ui();
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    fill_from_run();
    // Typing goes to the address, not to the read-only error box that comes
    // first in the focus chain.
    ui->address->setFocus(Qt::OtherFocusReason);
}

ParamsDlg::~ParamsDlg() = default;

void ParamsDlg::setup_ui()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("ParamsDlg"));
    // Equal minimum and maximum fix the size; only fit_texts changes it later.
    resize(kWidth, kHeight);
    setMinimumSize(kWidth, kHeight);
    setMaximumSize(kWidth, kHeight);

    const Qt::Alignment left = Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter;
    const Qt::Alignment right = Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter;

    ui->error = make<QPlainTextEdit>(this, "error", 10, 10, 381, 71);
    ui->error->setContextMenuPolicy(Qt::NoContextMenu);
    ui->error->setReadOnly(true);
    ui->l = make<QLabel>(this, "l", 10, 92, 51, 16);
    ui->l->setAlignment(left);
    ui->address = make<QLineEdit>(this, "address", 70, 90, 321, 20);
    ui->use_proxy = make<QCheckBox>(this, "use_proxy", 150, 120, 241, 20);
    ui->l_2 = make<QLabel>(this, "l_2", 41, 152, 101, 16);
    ui->l_2->setAlignment(right);
    ui->proxy = make<QLineEdit>(this, "proxy", 150, 150, 241, 20);
    ui->proxy->setEnabled(false);
    ui->l_3 = make<QLabel>(this, "l_3", 25, 178, 101, 16);
    ui->l_3->setAlignment(right);
    ui->ln = make<QFrame>(this, "ln", 130, 180, 261, 16);
    ui->ln->setFrameShape(QFrame::HLine);
    ui->ln->setFrameShadow(QFrame::Sunken);
    ui->l_4 = make<QLabel>(this, "l_4", 32, 202, 111, 16);
    ui->l_4->setAlignment(right);
    ui->user = make<QLineEdit>(this, "user", 150, 200, 241, 20);
    ui->user->setEnabled(false);
    ui->l_5 = make<QLabel>(this, "l_5", 82, 232, 61, 16);
    ui->l_5->setAlignment(right);
    ui->password = make<QLineEdit>(this, "password", 150, 230, 241, 20);
    ui->password->setEnabled(false);
    ui->password->setEchoMode(QLineEdit::Password);
    ui->ok_btn = make<QPushButton>(this, "ok_btn", 233, 264, 75, 23);
    ui->cancel_btn = make<QPushButton>(this, "cancel_btn", 317, 264, 75, 23);
    ui->l_version = make<QLabel>(this, "l_version", 10, 264, 201, 23);
    ui->l_version->setEnabled(false);
    ui->l_version->setAlignment(left);

    setWindowTitle(tr("Параметры"));
    ui->error->setPlaceholderText(tr("Неизвестная ошибка"));
    ui->l->setText(tr("Адрес:"));
    ui->use_proxy->setText(tr("Использовать прокси-сервер"));
    ui->l_2->setText(tr("HTTP-прокси:"));
    ui->l_3->setText(tr("Авторизация"));
    ui->l_4->setText(tr("Пользователь:"));
    ui->l_5->setText(tr("Пароль:"));
    ui->ok_btn->setText(tr("OK"));
    ui->cancel_btn->setText(tr("Отмена"));

    // Each click passes the box's new state to the three proxy fields, so they are editable just
    // while it is checked.
    connect(ui->use_proxy, SIGNAL(clicked(bool)), ui->proxy, SLOT(setEnabled(bool)));
    connect(ui->use_proxy, SIGNAL(clicked(bool)), ui->user, SLOT(setEnabled(bool)));
    connect(ui->use_proxy, SIGNAL(clicked(bool)), ui->password, SLOT(setEnabled(bool)));
    connect(ui->cancel_btn, SIGNAL(clicked()), this, SLOT(reject()));
    // Connects on_ok_btn_clicked to the child named ok_btn; OK stays unconnected if the button
    // loses that name.
    QMetaObject::connectSlotsByName(this);

    // Runs last, because the widths it measures come from the texts just set.
    fit_texts();
}

// The form keeps its fixed geometry wherever its texts fit. A label before
// the field column grows to the left, into the free margin, and moves the
// column right only when the margin is too narrow; the check box and the
// buttons widen the dialog by what they lack. Nothing grows that fits.
void ParamsDlg::fit_texts()
{
    // shift is the label column's largest shortfall against the room between the margin and the
    // label's right edge: l_2 ends at x 141, leaving 141 + 1 - 10 = 132, so a text needing 150
    // gives a shift of 18.
    int shift = 0;
    for (QLabel* label : {ui->l_2, ui->l_3, ui->l_4, ui->l_5})
        shift = qMax(shift, needed_width(label) - (label->geometry().right() + 1 - kMargin));
    // The fields move right by shift, so the dialog widens by that plus whatever the check box's
    // text lacks.
    int grow = shift + qMax(0, needed_width(ui->use_proxy) - ui->use_proxy->width());

    const int button_width = std::max({ui->ok_btn->width(), needed_width(ui->ok_btn), needed_width(ui->cancel_btn)});
    const int buttons_wider = button_width - ui->cancel_btn->width();
    // Both buttons follow the right edge, and OK also moves left by its own widening and by
    // Cancel's, keeping the 9-pixel gap; with both at 85 and no growth, OK starts at 233 - 20 =
    // 213.
    const auto ok_left = [&] { return ui->ok_btn->x() + grow - 2 * buttons_wider; };
    const int version = qMax(ui->l_version->width(), needed_width(ui->l_version));
    // Then 10 + 201 + 22 - 213 = 20 more width, which puts OK back at 233, just past the version
    // label and its gap.
    grow += qMax(0, kMargin + version + kVersionGap - ok_left());
    if (grow == 0 && shift == 0 && needed_width(ui->l) <= ui->l->width())
        return;

    const int width = kWidth + grow;
    resize(width, kHeight);
    setMinimumSize(width, kHeight);
    setMaximumSize(width, kHeight);

    auto widen = [](QWidget* w, int left, int right) {
        QRect r = w->geometry();
        r.setLeft(r.left() + left);
        r.setRight(r.right() + right);
        w->setGeometry(r);
    };
    widen(ui->error, 0, grow);
    // The fields keep their left edges past the labels by moving by shift, and stretch to the new
    // right edge.
    for (QWidget* field : std::initializer_list<QWidget*>{ui->use_proxy, ui->proxy, ui->ln, ui->user, ui->password})
        widen(field, shift, grow);
    for (QLabel* label : {ui->l_2, ui->l_3, ui->l_4, ui->l_5}) {
        QRect r = label->geometry();
        // Each label moves with the column and extends leftward only as far as its text needs;
        // shift keeps it clear of the margin.
        r.moveRight(r.right() + shift);
        r.setLeft(qMin(r.left(), r.right() + 1 - needed_width(label)));
        label->setGeometry(r);
    }

    const int address_label = qMax(ui->l->width(), needed_width(ui->l));
    ui->l->resize(address_label, ui->l->height());
    // The address field's left edge moves only when the label, at its needed width, plus the
    // 9-pixel gap passes x 70.
    widen(ui->address, qMax(0, kMargin + address_label + kLabelGap - ui->address->x()), grow);

    QRect cancel = ui->cancel_btn->geometry();
    // Cancel keeps its distance to the right edge and widens leftward to the common width.
    cancel.setLeft(cancel.right() + grow + 1 - button_width);
    cancel.setRight(cancel.right() + grow);
    ui->cancel_btn->setGeometry(cancel);
    ui->ok_btn->setGeometry(ok_left(), ui->ok_btn->y(), button_width, ui->ok_btn->height());
    ui->l_version->resize(version, ui->l_version->height());
}

void ParamsDlg::fill_from_run()
{
    ui->error->setPlainText(run->last_error);
    ui->address->setText(server_address_text(run->url, run->host, run->port));
    // Setting the state does not emit clicked, so the fields follow by hand.
    ui->use_proxy->setChecked(run->use_proxy);
    ui->proxy->setEnabled(run->use_proxy);
    ui->user->setEnabled(run->use_proxy);
    ui->password->setEnabled(run->use_proxy);
    ui->proxy->setText(run->proxy_server);
    // The pair holds the user first and the password second.
    const auto credentials = split_credentials(run->proxy_params);
    ui->user->setText(credentials.first);
    ui->password->setText(credentials.second);
    ui->l_version->setText(tr("Версия ") + QLatin1String(kProgramVersion));
}

void ParamsDlg::on_ok_btn_clicked()
{
    TypedSettings typed;
    typed.address = ui->address->text();
    typed.use_proxy = ui->use_proxy->isChecked();
    // When the box is unchecked, the proxy fields are not read, so TypedSettings keeps its own
    // values for them.
    if (typed.use_proxy) {
        typed.proxy = ui->proxy->text();
        typed.user = ui->user->text();
        typed.password = ui->password->text();
    }
    // The run goes on with the new values either way; the user should know
    // that the next start will not have them.
    if (!store_settings(*run, typed))
        QMessageBox::warning(this, windowTitle(),
                             tr("Не удалось сохранить параметры в файл:\n%1\n\n"
                                "Новые параметры будут действовать только до закрытия программы.")
                                 .arg(run->ini_path),
                             QMessageBox::Ok);
    accept();
}
