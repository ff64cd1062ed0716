// Compiled alone (Xlib's macros clash with Qt's names in a batch).
#include "hostcontrol/X11Desktop.h"

#include <QHash>
#include <QSet>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>

using namespace Qt::StringLiterals;

namespace {

// Windows vanish between a listing and a read; such errors are answers of
// "no value" here, never the end of the process.
int ignoreXError(Display*, XErrorEvent*)
{
    // Xlib ignores the value. What counts is that the handler returns, since Xlib's default one
    // prints the error and exits.
    return 0;
}

}  // namespace

// Keeps the Xlib types out of the header and owns the connection. The windows it reads belong to
// other programs and can go at any moment, so each read has its own "no value" result instead of
// relying on an earlier check.
struct X11Desktop::Impl {
    Display* display = nullptr;
    Window root = 0;
    Atom clientList = 0;
    Atom wmPid = 0;
    Atom wmName = 0;
    Atom utf8String = 0;
    Atom windowType = 0;
    Atom typeDock = 0;
    Atom typeDesktop = 0;
    // Spare key codes (no symbol at all) and what each is mapped to now.
    QList<KeyCode> spareCodes;
    // Holds at most one symbol per spare code; spareFor drops the old entry when it gives a code
    // to a new symbol.
    QHash<KeySym, KeyCode> spareMapped;
    int nextSpare = 0;

    // Also runs when open() gives up after connecting, so the connection is closed on that path
    // too.
    ~Impl()
    {
        if (display)
            XCloseDisplay(display);
    }

    // Reads a property made of 32-bit items, at most 4096 of them. No value means the property is
    // missing, has another type or could not be read; an empty list means it is there but gave no
    // items.
    std::optional<QList<unsigned long>> cardinalList(Window window, Atom property, Atom type) const
    {
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actualType, &format, &count, &after,
                               &data)
                != Success
            || !data) {
            return std::nullopt;
        }
        QList<unsigned long> values;
        // Xlib hands over 32-bit items as an array of longs, which take 8 bytes each on 64-bit
        // Linux. Reading them as 32-bit integers would give wrong values there.
        if (format == 32 && actualType == type) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < count; ++i)
                values.append(items[i]);
        }
        // A property of another type can still come with an allocated buffer, so it is freed
        // before the type decides the result.
        XFree(data);
        if (actualType != type)
            return std::nullopt;
        return values;
    }

    qint32 pidOf(Window window) const
    {
        const auto values = cardinalList(window, wmPid, XA_CARDINAL);
        return values && !values->isEmpty() ? qint32(values->first()) : 0;
    }

    // Prefers the UTF-8 title, of which at most 1024 units of 4 bytes are read, and falls back to
    // the older WM_NAME in the local encoding. Empty when the window has neither.
    QString titleOf(Window window) const
    {
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        QString title;
        if (XGetWindowProperty(display, window, wmName, 0, 1024, False, utf8String, &actualType, &format, &count,
                               &after, &data)
                == Success
            && data) {
            if (actualType == utf8String && format == 8)
                title = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(count));
            XFree(data);
        }
        if (title.isEmpty()) {
            char* name = nullptr;
            if (XFetchName(display, window, &name) && name) {
                title = QString::fromLocal8Bit(name);
                XFree(name);
            }
        }
        return title;
    }

    // False when the window has no WM_CLASS. Other methods here use that as the test for an app's
    // own window, as opposed to a window manager's frame or a helper window. Both strings are
    // allocated by Xlib and freed here.
    bool classOf(Window window, QString* resName, QString* resClass) const
    {
        XClassHint hint{};
        if (!XGetClassHint(display, window, &hint))
            return false;
        *resName = hint.res_name ? QString::fromLocal8Bit(hint.res_name) : QString();
        *resClass = hint.res_class ? QString::fromLocal8Bit(hint.res_class) : QString();
        if (hint.res_name)
            XFree(hint.res_name);
        if (hint.res_class)
            XFree(hint.res_class);
        return true;
    }

    // IsViewable is stricter than mapped: the window's ancestors must be mapped too.
    bool isViewable(Window window) const
    {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
    }

    bool isPanel(Window window) const
    {
        const auto types = cardinalList(window, windowType, XA_ATOM);
        return types && (types->contains(typeDock) || types->contains(typeDesktop));
    }

    // The window's place on the root, and whether it is mapped.
    std::optional<std::pair<HostRect, bool>> placeOf(Window window) const
    {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, window, &attributes))
            return std::nullopt;
        // The position in the attributes is relative to the parent, which is often the window
        // manager's frame. Translating the window's own corner (0, 0) gives its place on the root
        // instead.
        int x = 0;
        int y = 0;
        Window child = 0;
        if (!XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child))
            return std::nullopt;
        return std::pair{HostRect{double(x), double(y), double(attributes.width), double(attributes.height)},
                         attributes.map_state == IsViewable};
    }

    // The class and the place are required, so a window that vanishes before they are read gives
    // no client. A missing process id or title only leaves 0 or an empty string.
    std::optional<Client> describe(Window window) const
    {
        Client client;
        client.window = window;
        if (!classOf(window, &client.resName, &client.resClass))
            return std::nullopt;
        const auto place = placeOf(window);
        if (!place)
            return std::nullopt;
        client.frame = place->first;
        client.pid = pidOf(window);
        client.title = titleOf(window);
        return client;
    }

    // The server lists children from bottom to top, an order clientWindowIn depends on. Empty on
    // failure as well as for a window without children.
    QList<Window> children(Window window) const
    {
        Window rootReturn = 0;
        Window parent = 0;
        Window* list = nullptr;
        unsigned int count = 0;
        QList<Window> result;
        if (XQueryTree(display, window, &rootReturn, &parent, &list, &count) && list) {
            for (unsigned int i = 0; i < count; ++i)
                result.append(list[i]);
            XFree(list);
        }
        return result;
    }

    // Gives 0 for the root and for a window that is gone, and this ends the upward walk in
    // focusedClient.
    Window parentOf(Window window) const
    {
        Window rootReturn = 0;
        Window parent = 0;
        Window* list = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &rootReturn, &parent, &list, &count))
            return 0;
        if (list)
            XFree(list);
        return parent;
    }

    QList<Window> topLevelWindows() const
    {
        // A missing and an empty client list are treated alike: both lead to the search through
        // the root's children below.
        if (const auto managed = cardinalList(root, clientList, XA_WINDOW); managed && !managed->isEmpty()) {
            QList<Window> windows;
            for (unsigned long window : *managed)
                windows.append(Window(window));
            return windows;
        }
        // No window manager: the mapped children of the root that name a class.
        QList<Window> windows;
        for (Window window : children(root)) {
            QString name;
            QString klass;
            if (isViewable(window) && classOf(window, &name, &klass))
                windows.append(window);
        }
        return windows;
    }

    // The app window at or inside `window` (a window manager's frame holds
    // the client window one or two levels down).
    std::optional<Window> clientWindowIn(Window window, int depth = 0) const
    {
        QString name;
        QString klass;
        // The class is tested before the depth, so the starting window and three levels below it
        // are looked at.
        if (classOf(window, &name, &klass))
            return window;
        if (depth >= 3)
            return std::nullopt;
        const QList<Window> inner = children(window);
        // Walks backwards to try the topmost child first, since that is the one seen where
        // children overlap.
        for (auto it = inner.crbegin(); it != inner.crend(); ++it) {
            if (!isViewable(*it))
                continue;
            if (const auto found = clientWindowIn(*it, depth + 1))
                return found;
        }
        return std::nullopt;
    }

    // The keyboard map's code for the symbol, and whether Shift is needed.
    std::optional<std::pair<KeyCode, bool>> mappedKey(KeySym symbol) const
    {
        // The symbol may sit on a level that needs more than Shift, such as AltGr. Only the first
        // two levels of the first group are accepted, as typeText can press no other modifier; the
        // rest count as unmapped and go to a spare code. On a US layout "a" gives its key without
        // Shift and "A" the same key with it.
        const KeyCode code = XKeysymToKeycode(display, symbol);
        if (code == 0)
            return std::nullopt;
        if (XkbKeycodeToKeysym(display, code, 0, 0) == symbol)
            return std::pair{code, false};
        if (XkbKeycodeToKeysym(display, code, 0, 1) == symbol)
            return std::pair{code, true};
        return std::nullopt;
    }

    void findSpareCodes()
    {
        int minCode = 0;
        int maxCode = 0;
        XDisplayKeycodes(display, &minCode, &maxCode);
        int perCode = 0;
        KeySym* map = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
        if (!map)
            return;
        // The map is one flat array with perCode symbols for each code, starting at minCode. With
        // minCode 8 and perCode 7, code 10 owns items 14 to 20. A code is spare only if its whole
        // row is empty. Without a map the list stays empty, and spareFor then finds nothing.
        for (int code = maxCode; code >= minCode; --code) {
            bool empty = true;
            for (int i = 0; i < perCode; ++i) {
                if (map[(code - minCode) * perCode + i] != NoSymbol) {
                    empty = false;
                    break;
                }
            }
            if (empty)
                spareCodes.append(KeyCode(code));
        }
        XFree(map);
    }

    // A spare code that now types `symbol`.
    std::optional<KeyCode> spareFor(KeySym symbol)
    {
        // A symbol that still has its code is reused without touching the map again.
        if (const auto found = spareMapped.constFind(symbol); found != spareMapped.constEnd())
            return *found;
        if (spareCodes.isEmpty())
            return std::nullopt;
        // Spare codes are handed out in turn, so the one reused is the one assigned longest ago.
        // With two codes, the third new symbol takes the first code again.
        const KeyCode code = spareCodes.at(nextSpare % spareCodes.size());
        ++nextSpare;
        // The code's former symbol must be forgotten, or a later lookup would return a code that
        // now types something else.
        for (auto it = spareMapped.begin(); it != spareMapped.end(); ++it) {
            if (*it == code) {
                spareMapped.erase(it);
                break;
            }
        }
        // The same symbol goes on both levels, so the code types it with or without Shift. The
        // change is made in the server's keyboard map, which other programs share.
        KeySym both[2] = {symbol, symbol};
        XChangeKeyboardMapping(display, code, 2, both, 1);
        XSync(display, False);
        spareMapped.insert(symbol, code);
        return code;
    }
};

X11Desktop::X11Desktop(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

X11Desktop::~X11Desktop() = default;

// Checks the session, connects, then looks up everything later calls rely on. Each failure gives
// null and, when whyNot is set, a reason.
std::unique_ptr<X11Desktop> X11Desktop::open(QString* whyNot)
{
    auto fail = [whyNot](const QString& reason) -> std::unique_ptr<X11Desktop> {
        if (whyNot)
            *whyNot = reason;
        return nullptr;
    };
    const QByteArray session = qgetenv("XDG_SESSION_TYPE");
    // Tested before DISPLAY because a Wayland session usually sets that too, for XWayland, where
    // only X11 programs' windows could be seen.
    if (session == "wayland" || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return fail(u"this session runs Wayland"_s);
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return fail(u"there is no X display"_s);
    // Xlib keeps one error handler for the whole process, not one per connection. It has to be in
    // place before the first request that may fail on a vanished window.
    XSetErrorHandler(ignoreXError);
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(nullptr);
    if (!impl->display)
        return fail(u"the X display cannot be opened"_s);
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(impl->display, &eventBase, &errorBase, &major, &minor))
        return fail(u"the X display lacks the XTest extension"_s);
    impl->root = DefaultRootWindow(impl->display);
    // False makes the server create a name it does not know yet, so the atoms can be used even if
    // a window manager starts later.
    impl->clientList = XInternAtom(impl->display, "_NET_CLIENT_LIST", False);
    impl->wmPid = XInternAtom(impl->display, "_NET_WM_PID", False);
    impl->wmName = XInternAtom(impl->display, "_NET_WM_NAME", False);
    impl->utf8String = XInternAtom(impl->display, "UTF8_STRING", False);
    impl->windowType = XInternAtom(impl->display, "_NET_WM_WINDOW_TYPE", False);
    impl->typeDock = XInternAtom(impl->display, "_NET_WM_WINDOW_TYPE_DOCK", False);
    impl->typeDesktop = XInternAtom(impl->display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    // Read once, before this object has remapped anything; afterwards its own spare codes would no
    // longer look empty.
    impl->findSpareCodes();
    // The constructor is private, which std::make_unique cannot reach.
    return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(impl)));
}

QList<X11Desktop::Client> X11Desktop::clients() const
{
    QList<Client> result;
    for (Window window : d->topLevelWindows()) {
        // Docks and the desktop background are left out. A window that went away since the listing
        // is dropped by describe.
        if (d->isPanel(window))
            continue;
        if (const auto client = d->describe(window))
            result.append(*client);
    }
    return result;
}

std::optional<X11Desktop::Client> X11Desktop::focusedClient() const
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d->display, &focus, &revert);
    // Neither value is a real window: None means nothing has the focus, and PointerRoot means it
    // follows the pointer.
    if (focus == None || focus == PointerRoot)
        return std::nullopt;
    // Up from the focused window to the one that names its app.
    for (Window window = focus; window != 0 && window != d->root; window = d->parentOf(window)) {
        QString name;
        QString klass;
        // The focus is often on an inner window without a class. One that has a class but no
        // process id is passed over too, and the walk goes on to its parent.
        if (d->classOf(window, &name, &klass) && d->pidOf(window) != 0)
            return d->describe(window);
    }
    return std::nullopt;
}

std::optional<X11Desktop::Client> X11Desktop::clientAt(double x, double y) const
{
    int localX = 0;
    int localY = 0;
    Window child = 0;
    // Translating from the root to the root leaves the point as it is; the call is made for child,
    // the root's child shown at that point. Under a window manager this is usually the frame, so
    // the app's window is then looked for inside it. A child of 0 means bare background.
    if (!XTranslateCoordinates(d->display, d->root, d->root, int(x), int(y), &localX, &localY, &child) || child == 0)
        return std::nullopt;
    const std::optional<Window> client = d->clientWindowIn(child);
    if (!client)
        return std::nullopt;
    return d->describe(*client);
}

std::optional<HostRect> X11Desktop::frameOf(quint64 window) const
{
    const auto place = d->placeOf(Window(window));
    // The second value tells whether the window is viewable; an unmapped one still has a position,
    // which must not be reported.
    if (!place || !place->second)
        return std::nullopt;
    return place->first;
}

QImage X11Desktop::grab(quint64 window) const
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d->display, Window(window), &attributes) || attributes.map_state != IsViewable
        || attributes.width <= 0 || attributes.height <= 0) {
        return {};
    }
    XImage* pixels = XGetImage(d->display, Window(window), 0, 0, unsigned(attributes.width), unsigned(attributes.height),
                               AllPlanes, ZPixmap);
    // The request can fail even after the check above, for instance when part of the window lies
    // off the screen or it has just closed.
    if (!pixels)
        return {};
    QImage image;
    // True-colour visuals of 24 or 32 bits hold one 32-bit word per pixel.
    if (pixels->bits_per_pixel == 32 && (pixels->depth == 24 || pixels->depth == 32)) {
        // The view only borrows the pixels of the XImage, so the copy must be made before
        // XDestroyImage frees them. RGB32 ignores the top byte, so a 32-bit window's alpha has no
        // effect.
        const QImage view(reinterpret_cast<const uchar*>(pixels->data), pixels->width, pixels->height,
                          pixels->bytes_per_line, QImage::Format_RGB32);
        image = view.copy();
    } else {
        image = QImage(pixels->width, pixels->height, QImage::Format_RGB32);
        for (int y = 0; y < pixels->height; ++y) {
            for (int x = 0; x < pixels->width; ++x) {
                const unsigned long pixel = XGetPixel(pixels, x, y);
                // Moves a channel down to bit 0 and stretches it to 0 to 255. For the mask 0xF800
                // the shift is 11 and the maximum 31, so a raw value of 16 becomes 16 * 255 / 31 =
                // 131. A mask of 0 must return early, since the search for its lowest set bit
                // would not end.
                const auto channel = [pixel](unsigned long mask) {
                    if (!mask)
                        return 0;
                    int shift = 0;
                    while (!((mask >> shift) & 1))
                        ++shift;
                    const unsigned long max = mask >> shift;
                    return int(((pixel & mask) >> shift) * 255 / max);
                };
                image.setPixel(x, y, qRgb(channel(pixels->red_mask), channel(pixels->green_mask), channel(pixels->blue_mask)));
            }
        }
    }
    XDestroyImage(pixels);
    return image;
}

QImage X11Desktop::grabScreen() const
{
    return grab(d->root);
}

bool X11Desktop::click(double x, double y)
{
    const int screen = DefaultScreen(d->display);
    bool posted = XTestFakeMotionEvent(d->display, screen, int(x), int(y), CurrentTime);
    // The call stands before "&& posted" so that it is made even if an earlier one failed; in the
    // other order a failed press would skip the release.
    posted = XTestFakeButtonEvent(d->display, 1, True, CurrentTime) && posted;
    posted = XTestFakeButtonEvent(d->display, 1, False, CurrentTime) && posted;
    // Sends the queued events and waits until the server has handled them.
    XSync(d->display, False);
    return posted;
}

// Finds a key for each character, first in the current map and then on a spare code, and presses
// it. False means at least one character was skipped or one of its key events was not posted; the
// others are still typed.
bool X11Desktop::typeText(const QString& text)
{
    const KeyCode shift = XKeysymToKeycode(d->display, XK_Shift_L);
    bool posted = true;
    // UTF-32 joins surrogate pairs, so a character beyond U+FFFF is one step here and not two.
    for (const char32_t scalar : text.toUcs4()) {
        KeySym symbol = 0;
        // Characters outside Latin-1 use X's Unicode range, which starts at 0x01000000: the euro
        // sign, U+20AC, becomes 0x010020AC. Line breaks and tabs have key symbols of their own.
        if (scalar == U'\n')
            symbol = XK_Return;
        else if (scalar == U'\t')
            symbol = XK_Tab;
        else if ((scalar >= 0x20 && scalar <= 0x7e) || (scalar >= 0xa0 && scalar <= 0xff))
            symbol = KeySym(scalar);  // Latin-1 symbols are their code points
        else
            symbol = KeySym(0x01000000 + scalar);
        KeyCode code = 0;
        bool needsShift = false;
        if (const auto mapped = d->mappedKey(symbol)) {
            code = mapped->first;
            needsShift = mapped->second;
        } else if (const auto spare = d->spareFor(symbol)) {
            code = *spare;
        } else {
            posted = false;
            continue;
        }
        // Shift is held for this one key only, so it cannot affect the next character. If the map
        // has no Shift key, its code is 0 and none is pressed.
        if (needsShift && shift)
            XTestFakeKeyEvent(d->display, shift, True, CurrentTime);
        posted = XTestFakeKeyEvent(d->display, code, True, CurrentTime) && posted;
        posted = XTestFakeKeyEvent(d->display, code, False, CurrentTime) && posted;
        if (needsShift && shift)
            XTestFakeKeyEvent(d->display, shift, False, CurrentTime);
        // The key map may change for the next character: let the server
        // take these keys under the map they were meant for.
        XSync(d->display, False);
    }
    return posted;
}
