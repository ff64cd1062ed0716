// Compiled alone: the bus library's GLib headers use "signals" as a name,
// which Qt defines as a keyword.
#include "hostcontrol/AtspiElement.h"

#include <QDBusConnection>

#undef signals
#include <atspi/atspi.h>

using namespace Qt::StringLiterals;

namespace {

// Changes the type only and takes no reference, so the pointer is good only while an element still
// holds the handle.
AtspiAccessible* accessible(void* handle)
{
    return static_cast<AtspiAccessible*>(handle);
}

// Takes ownership: the text is copied and then freed, so pass only strings the caller must free.
// Null gives an empty string.
QString takeText(gchar* text)
{
    if (!text)
        return {};
    QString result = QString::fromUtf8(text);
    g_free(text);
    return result;
}

// Tells whether the last call failed and also frees the error and resets it to null. GLib expects
// a null error going into each call, so this must run before the same variable is used again.
bool clearError(GError*& error)
{
    if (!error)
        return false;
    g_clear_error(&error);
    return true;
}

}  // namespace

// Each element with a handle owns one reference to it; a copy adds its own, so either can be
// destroyed first.
AtspiElement::AtspiElement(const AtspiElement& other) : m_handle(other.m_handle)
{
    if (m_handle)
        g_object_ref(m_handle);
}

AtspiElement& AtspiElement::operator=(const AtspiElement& other)
{
    if (this != &other) {
        // The new reference is taken before the old one is given up: after the swap the old handle
        // sits in the copy, whose destructor releases it.
        AtspiElement copy(other);
        std::swap(m_handle, copy.m_handle);
    }
    return *this;
}

// The reference changes hands without touching the count. The source is left without a handle,
// which the reads below answer with an empty result instead of calling the library.
AtspiElement::AtspiElement(AtspiElement&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}

AtspiElement& AtspiElement::operator=(AtspiElement&& other) noexcept
{
    // The handle held until now is not released here; it lives on in the other element until that
    // one is destroyed or reassigned.
    std::swap(m_handle, other.m_handle);
    return *this;
}

AtspiElement::~AtspiElement()
{
    if (m_handle)
        g_object_unref(m_handle);
}

// Tries once per run and remembers the outcome. A failure is kept too, so a session bus that
// appears later is not noticed.
bool AtspiElement::connectBus()
{
    static int state = -1;  // -1 not tried, 0 failed, 1 connected
    if (state < 0) {
        // The bus library cannot live without a session bus.
        if (!QDBusConnection::sessionBus().isConnected()) {
            state = 0;
        } else {
            const int result = atspi_init();
            // 0 means the library was set up now, 1 that it already had been; both leave it
            // usable.
            state = (result == 0 || result == 1) ? 1 : 0;
            // Both limits are in milliseconds: the first bounds a single call, the second is the
            // time after an app's start during which slower answers are tolerated.
            if (state == 1) {
                // A hung app costs at most this per read.
                atspi_set_timeout(1500, 15000);
            }
        }
    }
    return state == 1;
}

// An empty list has two meanings, and the flag tells them apart: it turns true only once the
// desktop's child count has been read, so true with no entries means no application is registered.
// Pass null when the difference does not matter.
QList<AtspiElement> AtspiElement::applications(bool* reachable)
{
    if (reachable)
        *reachable = false;
    if (!connectBus())
        return {};
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return {};
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    QList<AtspiElement> apps;
    if (!clearError(error)) {
        if (reachable)
            *reachable = true;
        for (gint i = 0; i < count; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
            // An app that fails to answer is left out, so the list can be shorter than the count
            // and its positions need not match the desktop's. The error is tested first so that it
            // is cleared before the next round.
            if (clearError(error) || !app)
                continue;
            apps.append(AtspiElement(app));
        }
    }
    g_object_unref(desktop);
    return apps;
}

std::optional<AtspiElement> AtspiElement::applicationOf(qint32 pid)
{
    // processID answers 0 when it cannot read an id, so searching for 0 would hit any app that
    // failed to answer.
    if (pid <= 0)
        return std::nullopt;
    for (AtspiElement& app : applications()) {
        if (app.processID() == pid) {
            // Drops what the library has cached for this app, so that later reads ask the app
            // itself and do not return an earlier state.
            atspi_accessible_clear_cache(accessible(app.m_handle));
            return std::move(app);
        }
    }
    return std::nullopt;
}

qint32 AtspiElement::processID() const
{
    if (!m_handle)
        return 0;
    GError* error = nullptr;
    const guint pid = atspi_accessible_get_process_id(accessible(m_handle), &error);
    return clearError(error) ? 0 : qint32(pid);
}

QString AtspiElement::roleName() const
{
    if (!m_handle)
        return {};
    GError* error = nullptr;
    QString role = takeText(atspi_accessible_get_role_name(accessible(m_handle), &error));
    // The result is not needed, since a failed read already left the text empty, but the error
    // must still be freed.
    clearError(error);
    return role;
}

QString AtspiElement::name() const
{
    if (!m_handle)
        return {};
    GError* error = nullptr;
    QString text = takeText(atspi_accessible_get_name(accessible(m_handle), &error));
    clearError(error);
    return text;
}

// The role decides which source is asked: the checked state for toggles, then a numeric value,
// then the text for roles known to hold some. Nothing is returned when none of them applies or the
// read fails.
std::optional<QString> AtspiElement::value() const
{
    if (!m_handle)
        return std::nullopt;
    GError* error = nullptr;
    AtspiAccessible* element = accessible(m_handle);
    // Without a role there is no telling a password field from a plain one, so a failed read ends
    // here.
    const AtspiRole role = atspi_accessible_get_role(element, &error);
    if (clearError(error))
        return std::nullopt;
    if (role == ATSPI_ROLE_PASSWORD_TEXT)
        return std::nullopt;  // never read out a password
    if (role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_RADIO_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON
        || role == ATSPI_ROLE_CHECK_MENU_ITEM || role == ATSPI_ROLE_RADIO_MENU_ITEM) {
        // Toggles are settled before the numeric read, so one that also offers a number still
        // gives "1" or "0".
        AtspiStateSet* states = atspi_accessible_get_state_set(element);
        if (!states)
            return std::nullopt;
        const bool checked = atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
        g_object_unref(states);
        return checked ? u"1"_s : u"0"_s;
    }
    // A failed numeric read does not end the search; the error is cleared and the text is tried
    // below. QString::number keeps six significant digits: 0.5 gives "0.5", 1234567 gives
    // "1.23457e+06".
    if (AtspiValue* range = atspi_accessible_get_value_iface(element)) {
        const gdouble current = atspi_value_get_current_value(range, &error);
        g_object_unref(range);
        if (!clearError(error))
            return QString::number(current);
    }
    const bool holdsText = role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PARAGRAPH
        || role == ATSPI_ROLE_DOCUMENT_TEXT || role == ATSPI_ROLE_SPIN_BUTTON || role == ATSPI_ROLE_COMBO_BOX
        || role == ATSPI_ROLE_TERMINAL || role == ATSPI_ROLE_EDITBAR;
    if (!holdsText)
        return std::nullopt;
    AtspiText* text = atspi_accessible_get_text_iface(element);
    if (!text)
        return std::nullopt;
    // From 0 to -1 means the whole text. An empty text counts as no value, so callers cannot tell
    // an empty field from an unreadable one.
    QString content = takeText(atspi_text_get_text(text, 0, -1, &error));
    g_object_unref(text);
    if (clearError(error) || content.isEmpty())
        return std::nullopt;
    return content;
}

std::optional<HostRect> AtspiElement::extents() const
{
    if (!m_handle)
        return std::nullopt;
    AtspiComponent* component = atspi_accessible_get_component_iface(accessible(m_handle));
    if (!component)
        return std::nullopt;
    GError* error = nullptr;
    AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
    // Released before the result is checked, so the early return below leaks nothing.
    g_object_unref(component);
    if (clearError(error) || !rect)
        return std::nullopt;
    // Stays empty if either size is negative. A size of 0 is accepted, and the position is not
    // checked, so x and y may be negative.
    std::optional<HostRect> frame;
    // A control that is not laid out on screen reports negative sizes.
    if (rect->width >= 0 && rect->height >= 0)
        frame = HostRect{double(rect->x), double(rect->y), double(rect->width), double(rect->height)};
    g_free(rect);
    return frame;
}

QStringList AtspiElement::actionNames() const
{
    if (!m_handle)
        return {};
    AtspiAction* action = atspi_accessible_get_action_iface(accessible(m_handle));
    if (!action)
        return {};
    GError* error = nullptr;
    QStringList names;
    const gint count = atspi_action_get_n_actions(action, &error);
    if (!clearError(error)) {
        for (gint i = 0; i < count; ++i) {
            // A name that cannot be read is added as an empty string rather than skipped, so a
            // position in this list remains the index doAction expects.
            names.append(takeText(atspi_action_get_action_name(action, i, &error)));
            clearError(error);
        }
    }
    g_object_unref(action);
    return names;
}

// The index is passed on unchecked. True needs both a call without error and the library's own
// report that the action was done.
bool AtspiElement::doAction(int index) const
{
    if (!m_handle)
        return false;
    AtspiAction* action = atspi_accessible_get_action_iface(accessible(m_handle));
    if (!action)
        return false;
    GError* error = nullptr;
    const gboolean done = atspi_action_do_action(action, index, &error);
    g_object_unref(action);
    return !clearError(error) && done;
}

int AtspiElement::childCount() const
{
    if (!m_handle)
        return 0;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(accessible(m_handle), &error);
    // Never negative, so the result can bound a loop as it stands.
    return clearError(error) ? 0 : std::max(0, int(count));
}

AtspiElement AtspiElement::childAt(int index) const
{
    if (!m_handle)
        return {};
    GError* error = nullptr;
    AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible(m_handle), index, &error);
    if (clearError(error))
        return {};
    // A call can succeed and still give a null child, so callers must expect an element without a
    // handle.
    return AtspiElement(child);
}

bool AtspiElement::isAlive() const
{
    if (!m_handle)
        return false;
    GError* error = nullptr;
    // The role is thrown away; the read serves only to see whether it raises an error.
    atspi_accessible_get_role(accessible(m_handle), &error);
    return !clearError(error);
}
