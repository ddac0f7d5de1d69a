// Unpacks arbitrary bytes as the fonts archive into a throw-away home folder:
// headers, names, links, limits and the writes themselves. Nothing may
// appear beside that home, and the install folder inside it stays as it was.
#include "app/font_archive.h"
#include "tools/fuzz/fuzz_home.h"

#include <QDir>
#include <QFile>

#include <cstdint>

namespace {

const QByteArray kProduct("the product");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzHome box(QStringLiteral("fuzz_font_archive"));
    if (!box.root.isValid())
        __builtin_trap();
    clear_folder(box.home);
    if (!QDir().mkpath(box.install) || !QDir().mkpath(box.outside)
        || !write_file(box.install + QStringLiteral("pelmora"), kProduct)
        || !write_file(box.archive, QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size))))
        __builtin_trap();
    const QStringList before = guarded(box);

    FontArchive archive(box.home, box.install);
    (void)archive.unpack(box.archive);

    if (guarded(box) != before)
        __builtin_trap();
    QFile product(box.install + QStringLiteral("pelmora"));
    if (!product.open(QIODevice::ReadOnly) || product.readAll() != kProduct)
        __builtin_trap();
    return 0;
}
