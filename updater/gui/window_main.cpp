// Window mode entry: the single-instance mutex, the already-running message and the main window.
#include "window_main.h"

#include "form9.h"
#include "scaled_message.h"
#include "updater/single_instance.h"
#include "updater/texts.h"

#include <QApplication>

namespace tovarin::updater {

int runWindow(AspiChannel& channel, const UpdaterOptions& options) {
    // Lives until the function returns, so the name stays held through the whole event loop.
    const SingleInstance instance(kInstanceName);
    if (instance.anotherCopyRuns()) {
        // No form exists yet to supply a parent or its settings, so the font size is read
        // separately. Returning here leaves the channel unused.
        ShowScaledMessage(nullptr, QString::fromUtf8(kInstanceName.data(), static_cast<qsizetype>(kInstanceName.size())),
                          kMsgAlreadyRun, DialogKind::Error, buttons(DialogButton::OK),
                          readAlreadyRunFontSize(options.folder));
        return -1;
    }
    TForm9 form(channel, options);
    form.show();
    QApplication::exec();
    return 0;
}

} // namespace tovarin::updater
