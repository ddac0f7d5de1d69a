#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A certificate authority made with the openssl tool in a temporary folder:
// a root, an intermediate signed by it, and leaf certificates signed by the
// intermediate. All keys are EC P-256, which is quick to generate.
class TestCa {
public:
    TestCa();

    // Root and intermediate; false (with error()) when the tool failed.
    bool create();

    // A leaf for `subject_cn` with the given subjectAltName text (empty: none),
    // signed by the intermediate and valid between the two dates
    // (YYYYMMDDHHMMSSZ; empty: from yesterday for 30 days). Writes NAME.pem,
    // NAME.key and NAME-chain.pem (leaf + intermediate).
    bool leaf(const QString& name, const QString& subject_cn, const QString& alt_names,
              const QString& not_before = QString(), const QString& not_after = QString());
    // A self-signed certificate that no authority vouches for.
    bool self_signed(const QString& name, const QString& subject_cn, const QString& alt_names);

    QString root_pem() const { return file(QStringLiteral("root.pem")); }
    QString file(const QString& name) const { return dir_.filePath(name); }
    QString error() const { return error_; }

private:
    bool run(const QStringList& args);
    bool new_key(const QString& key);

    QTemporaryDir dir_;
    QString error_;
};
