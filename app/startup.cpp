#include "app/startup.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>

namespace app {

void prepareApplication(QApplication& application)
{
    QApplication::setApplicationName(QStringLiteral("piano-tutor"));
    QGuiApplication::setDesktopFileName(QStringLiteral("piano-tutor"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icon.png")));

    // The texts are Chinese: prefer a CJK family, at the usual 9-point user-interface size.
    const QStringList families = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    for (const char* preferred : {"Noto Sans CJK SC", "WenQuanYi Micro Hei", "WenQuanYi Zen Hei", "Droid Sans Fallback"}) {
        if (families.contains(QLatin1String(preferred))) {
            QFont font(QString::fromLatin1(preferred));
            font.setPointSize(9);
            application.setFont(font);
            return;
        }
    }
}

} // namespace app
