#pragma once

#include <QDialog>

#include <memory>

class PelmRun;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The connection-settings dialog shown after a failed file-list request: the
// error, the server address, the HTTP proxy and its credentials. OK stores
// the settings and accepts; Cancel, Escape and closing reject.
class ParamsDlg : public QDialog {
    Q_OBJECT
public:
    explicit ParamsDlg(QWidget* parent);
    ~ParamsDlg() override;

private slots:
    void on_ok_btn_clicked();

private:
    struct Ui {
        QPlainTextEdit* error = nullptr;
        QLabel* l = nullptr;
        QLineEdit* address = nullptr;
        QCheckBox* use_proxy = nullptr;
        QLabel* l_2 = nullptr;
        QLineEdit* proxy = nullptr;
        QLabel* l_3 = nullptr;
        QFrame* ln = nullptr;
        QLabel* l_4 = nullptr;
        QLineEdit* user = nullptr;
        QLabel* l_5 = nullptr;
        QLineEdit* password = nullptr;
        QPushButton* ok_btn = nullptr;
        QPushButton* cancel_btn = nullptr;
        QLabel* l_version = nullptr;
    };

    void setup_ui();
    void fit_texts();
    void fill_from_run();

    std::unique_ptr<Ui> ui;
    PelmRun* run = nullptr;
};
