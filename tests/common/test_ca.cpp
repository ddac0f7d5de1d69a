/*
 * Builds a throwaway certificate authority by running the openssl command-line tool inside the
 * object's own temporary folder, so every key, request and certificate lives and dies with that
 * folder. Every tool call goes through run, which keeps the tool's stderr in error_ when it fails.
 * create must succeed first: leaf signs with intermediate.pem and intermediate.key and relies on
 * ca.cnf, index.txt, serial and the issued folder that create writes. That database and serial
 * file are shared by every later signing, and unique_subject = no lets the same subject be issued
 * again.
 */
#include "tests/common/test_ca.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

// Truncate drops whatever an earlier call left at the path; a short write counts as failure, not
// just a failed open.
bool write_text(const QString& path, const QByteArray& text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

QString asn1_time(const QDateTime& t)
{
    // Converts to UTC first, so a local time gives the same instant, then appends Z to the
    // fourteen digits, the form that openssl ca takes for -startdate and -enddate.
    return t.toUTC().toString(QStringLiteral("yyyyMMddHHmmss")) + QLatin1Char('Z');
}

} // namespace

TestCa::TestCa() = default;

bool TestCa::run(const QStringList& args)
{
    QProcess tool;
    // Relative names in args and in ca.cnf (index.txt, serial, issued) resolve inside the
    // temporary folder only because of this.
    tool.setWorkingDirectory(dir_.path());
    tool.start(QStringLiteral("openssl"), args);
    // Failure covers a timeout after 30 s, a crash and a nonzero exit; stderr is read before any
    // kill so the message keeps the tool's own explanation.
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        error_ = QStringLiteral("openssl %1: %2").arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(tool.readAllStandardError()));
        // After a timeout the tool is still running, so it is killed and given time to end before
        // returning.
        if (tool.state() != QProcess::NotRunning) {
            tool.kill();
            tool.waitForFinished(5000);
        }
        return false;
    }
    return true;
}

bool TestCa::new_key(const QString& key)
{
    return run({ "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key });
}

bool TestCa::create()
{
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return false;
    }
    // policy any_name demands only a commonName, and copy_extensions = none ignores extensions in
    // a request, so a certificate's extensions come solely from the -extensions section named at
    // signing: ca_ext for the intermediate, leaf for leaves.
    const QByteArray config = "[ca]\ndefault_ca = test_ca\n"
                              "[test_ca]\ndatabase = index.txt\nnew_certs_dir = issued\nserial = serial\n"
                              "default_md = sha256\npolicy = any_name\nunique_subject = no\ncopy_extensions = none\n"
                              "[any_name]\ncommonName = supplied\n"
                              "[ca_ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                              "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
    // openssl ca needs index.txt to exist even when empty, reads and advances serial on each
    // issue, and drops a copy of each certificate into issued.
    if (!write_text(file("ca.cnf"), config) || !write_text(file("index.txt"), "")
        || !write_text(file("serial"), "1000\n") || !QDir(dir_.path()).mkpath(QStringLiteral("issued"))) {
        error_ = QStringLiteral("cannot write the authority's files");
        return false;
    }
    // The && chain stops at the first failing step, leaving that step's message in error_; the
    // root is self-signed with its CA extensions added directly, and the intermediate is then
    // signed by it through the ca_ext section.
    return new_key("root.key")
        && run({ "req", "-x509", "-new", "-key", "root.key", "-out", "root.pem", "-days", "30", "-subj",
                 "/CN=Pelm Test Root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign" })
        && new_key("intermediate.key")
        && run({ "req", "-new", "-key", "intermediate.key", "-out", "intermediate.csr", "-subj", "/CN=Pelm Test Intermediate" })
        && run({ "ca", "-batch", "-config", "ca.cnf", "-notext", "-cert", "root.pem", "-keyfile", "root.key", "-days", "30",
                 "-extensions", "ca_ext", "-extfile", "ca.cnf", "-in", "intermediate.csr", "-out", "intermediate.pem" });
}

bool TestCa::leaf(const QString& name, const QString& subject_cn, const QString& alt_names, const QString& not_before,
                  const QString& not_after)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Defaulting the start to a day back makes the leaf valid at once; explicit dates let a test
    // make expired or not-yet-valid leaves.
    const QString start = not_before.isEmpty() ? asn1_time(now.addDays(-1)) : not_before;
    const QString end = not_after.isEmpty() ? asn1_time(now.addDays(30)) : not_after;
    QByteArray ext = "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                     "extendedKeyUsage = serverAuth\n";
    if (!alt_names.isEmpty())
        ext += "subjectAltName = " + alt_names.toUtf8() + '\n';
    const QString ext_file = name + QStringLiteral(".ext");
    // The section name must match "-extensions leaf" below; a failure here returns false without
    // setting error_.
    if (!write_text(file(ext_file), "[leaf]\n" + ext))
        return false;
    const QString key = name + QStringLiteral(".key");
    const QString pem = name + QStringLiteral(".pem");
    if (!new_key(key)
        || !run({ "req", "-new", "-key", key, "-out", name + ".csr", "-subj", "/CN=" + subject_cn })
        || !run({ "ca", "-batch", "-config", "ca.cnf", "-notext", "-cert", "intermediate.pem", "-keyfile",
                  "intermediate.key", "-startdate", start, "-enddate", end, "-extfile", ext_file, "-extensions", "leaf",
                  "-in", name + ".csr", "-out", pem }))
        return false;
    // The chain is the leaf PEM followed by the intermediate PEM; the root stays out, so a client
    // has to trust root_pem.
    QFile leaf_file(file(pem));
    QFile intermediate(file(QStringLiteral("intermediate.pem")));
    // Returns false without setting error_.
    if (!leaf_file.open(QIODevice::ReadOnly) || !intermediate.open(QIODevice::ReadOnly))
        return false;
    return write_text(file(name + QStringLiteral("-chain.pem")), leaf_file.readAll() + intermediate.readAll());
}

bool TestCa::self_signed(const QString& name, const QString& subject_cn, const QString& alt_names)
{
    const QString key = name + QStringLiteral(".key");
    const QString pem = name + QStringLiteral(".pem");
    // Not signed by the authority, so a client trusting only root_pem must reject it.
    if (!new_key(key)
        || !run({ "req", "-x509", "-new", "-key", key, "-out", pem, "-days", "30", "-subj", "/CN=" + subject_cn,
                  "-addext", "subjectAltName=" + alt_names }))
        return false;
    // QFile::copy does not overwrite, so a second call with the same name fails here.
    return QFile::copy(file(pem), file(name + QStringLiteral("-chain.pem")));
}
