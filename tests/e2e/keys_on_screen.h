#pragma once

// Where the window's keys show on the screen, and which of them show red: for the window tests
// that watch the keys light, at the window's own size or a multiple of it.

#include "sound/keys.h"

#include <QPoint>
#include <QRect>
#include <QRgb>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <set>

namespace e2e {

inline constexpr int kKeyTop = 440;

inline bool isBlack(int k)
{
    return sound::isBlackKey(static_cast<sound::KeyIndex>(k));
}

// Left edge of key k: white keys on a 16-pixel pitch from x = 8, a black key 8 pixels into the
// white key below it.
inline int keyLeft(int k)
{
    int whitesBelow = 0;
    for (int i = 0; i < k; ++i)
        whitesBelow += isBlack(i) ? 0 : 1;
    return isBlack(k) ? 8 + 16 * (whitesBelow - 1) + 8 : 8 + 16 * whitesBelow;
}

// The middle of the key's face where it shows: black keys are 81 pixels tall, white keys show
// their upper 120 pixels and the black keys cover the upper 81 of those.
inline QPoint keyFace(int k)
{
    return isBlack(k) ? QPoint(keyLeft(k) + 6, kKeyTop + 40) : QPoint(keyLeft(k) + 8, kKeyTop + 100);
}

inline bool isRed(QRgb c)
{
    return qRed(c) > 200 && qGreen(c) < 80 && qBlue(c) < 80;
}

// Which of `keys` show red in the window whose client area starts at `origin` on `display`, drawn
// at `scale` times its size: each from a few pixels of its face just below its finger number, all
// in one look at the screen, quick enough to watch for the moment they light.
inline std::set<int> keysShowingRed(Display* display, QPoint origin, int scale, const std::set<int>& keys)
{
    const auto patch = [&](int k) { return QRect(origin + (keyFace(k) + QPoint(-1, isBlack(k) ? 15 : 10)) * scale, QSize(3, 5)); };
    QRect area;
    for (const int k : keys)
        area |= patch(k);
    std::set<int> red;
    XImage* image = XGetImage(display, DefaultRootWindow(display), area.x(), area.y(), static_cast<unsigned>(area.width()),
                              static_cast<unsigned>(area.height()), AllPlanes, ZPixmap);
    if (!image)
        return red;
    for (const int k : keys) {
        const QRect face = patch(k).translated(-area.topLeft());
        int count = 0;
        for (int y = face.top(); y <= face.bottom(); ++y)
            for (int x = face.left(); x <= face.right(); ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                count += isRed(qRgb(static_cast<int>((pixel & image->red_mask) >> 16), static_cast<int>((pixel & image->green_mask) >> 8),
                                    static_cast<int>(pixel & image->blue_mask)))
                             ? 1
                             : 0;
            }
        if (count * 2 > face.width() * face.height())
            red.insert(k);
    }
    XDestroyImage(image);
    return red;
}

} // namespace e2e
