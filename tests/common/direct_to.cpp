/*
 * Rewrites a PelmRun's connection fields so that it talks plainly to a local test port.
 */
#include "tests/common/direct_to.h"

#include "app/pelm_run.h"

void direct_to(PelmRun& run, quint16 port)
{
    run.host = QStringLiteral("127.0.0.1");
    run.port = port;
    run.url = QUrl(QStringLiteral("127.0.0.1:%1").arg(port));
    run.use_proxy = false;
    run.use_tls = false;
    run.path.clear();
}
