#include "app/GoldenCircleItem.h"

#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QImage>
#include <QPainter>
#include <QTest>

#include <cmath>
#include <numbers>

using namespace Qt::StringLiterals;

namespace {

constexpr double kOrbSide = 200;
constexpr double kOrbRadius = kOrbSide / 2 * 0.85;

QImage orbFrame(AgentAnimationState state, double t)
{
    QImage image(static_cast<int>(kOrbSide), static_cast<int>(kOrbSide), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    GoldenCircleItem::paintFigure(painter, state, kOrbSide, t);
    return image;
}

// The colour at (dx, dy) radii from the centre.
QColor orbPixel(const QImage& image, double dx, double dy)
{
    return image.pixelColor(int(kOrbSide / 2 + dx * kOrbRadius), int(kOrbSide / 2 + dy * kOrbRadius));
}

bool orbColourNear(const QColor& actual, const QColor& expected)
{
    const auto close = [](int a, int b) { return std::abs(a - b) <= 6; };
    return close(actual.red(), expected.red()) && close(actual.green(), expected.green())
           && close(actual.blue(), expected.blue()) && close(actual.alpha(), expected.alpha());
}

QColor tinted(const char* hex, double opacity)
{
    QColor colour(QString::fromLatin1(hex));
    colour.setAlphaF(float(opacity));
    return colour;
}

} // namespace

// The agent orb's figures: drawn from the state and the time alone, sized
// to the square they are given.
class GoldenCircleItemTest : public QObject {
    Q_OBJECT

private slots:
    void theStatesAreKnownByTheirNames()
    {
        QStringList names;
        for (AgentAnimationState state : allAgentAnimationStates()) {
            names.append(toString(state));
            QVERIFY(agentAnimationStateFromString(toString(state)) == state);
        }
        QCOMPARE(names, (QStringList{u"idle"_s, u"thinking"_s, u"writing"_s, u"searching"_s, u"found"_s, u"reading"_s,
                                     u"working"_s, u"done"_s, u"error"_s, u"waitingApproval"_s, u"recording"_s,
                                     u"transcribing"_s}));
        QVERIFY(!agentAnimationStateFromString(u"Idle"_s));

        GoldenCircleItem item;
        item.setStateName(u"recording"_s);
        QCOMPARE(item.stateName(), u"recording"_s);
        item.setStateName(u"dancing"_s);  // unknown: the idle figure
        QVERIFY(item.state() == AgentAnimationState::idle);
    }

    // Points of a figure at a chosen instant, in radii from the centre.
    void figuresFallWhereTheyShould_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<double>("t");
        QTest::addColumn<QPointF>("at");
        QTest::addColumn<QColor>("colour");

        const QColor none(0, 0, 0, 0);
        const double calm = 0.0;  // sin 2t = 0: the idle orb at exactly r
        QTest::newRow("idle body reaches r") << int(AgentAnimationState::idle) << calm << QPointF(0.97, 0)
                                             << tinted("#C89B3C", 1);
        QTest::newRow("idle halo 0.2 r beyond") << int(AgentAnimationState::idle) << calm << QPointF(1.15, 0)
                                                << tinted("#C89B3C", 0.15);
        QTest::newRow("nothing past the halo") << int(AgentAnimationState::idle) << calm << QPointF(0.9, 0.9) << none;
        // t mod 2 >= 1: the error orb rests at the centre, both sides red.
        QTest::newRow("error at rest, right") << int(AgentAnimationState::error) << 1.5 << QPointF(0.95, 0.2)
                                              << tinted("#CC4444", 1);
        QTest::newRow("error at rest, left") << int(AgentAnimationState::error) << 1.5 << QPointF(-0.95, 0.2)
                                             << tinted("#CC4444", 1);
        QTest::newRow("error cross is white") << int(AgentAnimationState::error) << 1.5 << QPointF(0, 0)
                                              << tinted("#FFFFFF", 1);
        QTest::newRow("recording core") << int(AgentAnimationState::recording) << 0.0 << QPointF(0.4, 0)
                                        << tinted("#E04848", 1);
        QTest::newRow("waiting pulse") << int(AgentAnimationState::waitingApproval) << 0.0 << QPointF(0.5, 0)
                                       << tinted("#C89B3C", 0.8);
        QTest::newRow("waiting pause bar") << int(AgentAnimationState::waitingApproval) << 0.0 << QPointF(0.21, 0)
                                           << tinted("#8B6914", 1);
        QTest::newRow("reading pupil") << int(AgentAnimationState::reading) << 0.0 << QPointF(0, 0.15)
                                       << tinted("#8B6914", 1);
        QTest::newRow("reading eye corner empty") << int(AgentAnimationState::reading) << 0.0 << QPointF(0.8, 0.6)
                                                  << none;
    }

    void figuresFallWhereTheyShould()
    {
        QFETCH(int, state);
        QFETCH(double, t);
        QFETCH(QPointF, at);
        QFETCH(QColor, colour);
        const QColor actual = orbPixel(orbFrame(AgentAnimationState(state), t), at.x(), at.y());
        QVERIFY2(colour.alpha() == 0 ? actual.alpha() == 0 : orbColourNear(actual, colour),
                 qPrintable(u"%1 where %2 was expected"_s.arg(actual.name(QColor::HexArgb), colour.name(QColor::HexArgb))));
    }

    // The same state and instant give the same picture; another instant
    // another one, in every state.
    void aFrameIsAFunctionOfTimeAlone()
    {
        for (AgentAnimationState state : allAgentAnimationStates()) {
            const QImage first = orbFrame(state, 1000.25);
            QCOMPARE(orbFrame(state, 1000.25), first);
            QVERIFY2(orbFrame(state, 1000.6) != first, qPrintable(toString(state)));
        }
    }

    // A paced orb's frames over one breath (π seconds), walked millisecond
    // by millisecond: the idle breath s = sin 2t gets a frame each time it
    // crosses one of `framesPerSecond` equal steps from -1 to 1 (its ends
    // included), so while a frame is shown the breath never strays more
    // than a step from it; other figures get evenly timed frames. The next
    // frame's delay lands exactly where the frame changes.
    void pacedFramesFollowTheBreath_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("framesPerSecond");
        QTest::addColumn<double>("from");
        QTest::addColumn<int>("frames");

        const int idle = int(AgentAnimationState::idle);
        // Four steps each way: eight frames a breath where evenly timed
        // ones at 4 a second take twelve or thirteen.
        QTest::newRow("idle, 4") << idle << 4 << 0.0 << 8;
        QTest::newRow("idle, 4, at a peak") << idle << 4 << std::numbers::pi / 4 << 8;
        QTest::newRow("idle, 4, today") << idle << 4 << GoldenCircleItem::now() << 8;
        QTest::newRow("idle, 3") << idle << 3 << 1000.3 << 6;
        QTest::newRow("idle, 2") << idle << 2 << 1000.3 << 4;
        QTest::newRow("idle, 1") << idle << 1 << 1000.3 << 2;
        QTest::newRow("idle, 0 counts as 1") << idle << 0 << 1000.3 << 2;
        QTest::newRow("idle, 15") << idle << 15 << 1000.3 << 30;
        QTest::newRow("thinking, 4") << int(AgentAnimationState::thinking) << 4 << 1000.0 << 12;
    }

    void pacedFramesFollowTheBreath()
    {
        QFETCH(int, state);
        QFETCH(int, framesPerSecond);
        QFETCH(double, from);
        QFETCH(int, frames);
        const auto figure = AgentAnimationState(state);
        const double step = 2.0 / std::max(1, framesPerSecond);
        const auto breath = [](double t) { return std::sin(2 * t); };

        int changes = 0;
        qint64 frame = GoldenCircleItem::pacedFrame(figure, from, framesPerSecond);
        double shown = breath(from);
        double frameEnd = from + GoldenCircleItem::nextFrameDelay(figure, from, framesPerSecond);
        double highest = -1, lowest = 1;
        for (double t = from + 0.001; t < from + std::numbers::pi + 0.0005; t += 0.001) {
            const qint64 now = GoldenCircleItem::pacedFrame(figure, t, framesPerSecond);
            if (now != frame) {
                QCOMPARE(now, frame + 1);
                QVERIFY2(std::abs(t - frameEnd) < 0.0011, qPrintable(u"frame at %1, expected at %2"_s.arg(t).arg(frameEnd)));
                ++changes;
                frame = now;
                shown = breath(t);
                frameEnd = t + GoldenCircleItem::nextFrameDelay(figure, t, framesPerSecond);
                highest = std::max(highest, shown);
                lowest = std::min(lowest, shown);
            } else if (figure == AgentAnimationState::idle) {
                QVERIFY2(std::abs(breath(t) - shown) <= step + 0.01,
                         qPrintable(u"at %1 the breath is %2, its frame shows %3"_s.arg(t).arg(breath(t)).arg(shown)));
            }
        }
        QCOMPARE(changes, frames);
        if (figure == AgentAnimationState::idle) {
            QVERIFY(highest > 0.99 && lowest < -0.99);
        }
    }

    // The orbs move only while shown in the active window: a minimised
    // window (still the active one where no window manager takes the focus
    // away) draws nothing, and they go on when it is back.
    void theOrbsHoldStillWhileTheWindowIsMinimised_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("framesPerSecond");
        QTest::addColumn<QString>("clock");
        QTest::newRow("orb, every frame") << u"GoldenCircleView.qml"_s << 60 << u"time"_s;
        QTest::newRow("orb, paced") << u"GoldenCircleView.qml"_s << 4 << u"time"_s;
        QTest::newRow("drifting orbs") << u"AmbientGoldenWallpaperView.qml"_s << 0 << u"elapsed"_s;
    }

    void theOrbsHoldStillWhileTheWindowIsMinimised()
    {
        QFETCH(QString, file);
        QFETCH(int, framesPerSecond);
        QFETCH(QString, clock);
        QVariantMap properties;
        if (framesPerSecond > 0)
            properties.insert(u"framesPerSecond"_s, framesPerSecond);
        QuickViewFixture fixture(file, properties);
        QVERIFY(fixture.root);
        fixture.root->setSize(QSizeF(400, 300));
        fixture.view.requestActivate();
        QTRY_VERIFY_WITH_TIMEOUT(fixture.view.isActive(), 10000);
        const auto moves = [&] {
            const double before = fixture.root->property(qPrintable(clock)).toDouble();
            return QTest::qWaitFor([&] { return fixture.root->property(qPrintable(clock)).toDouble() > before; }, 10000);
        };
        QTRY_VERIFY_WITH_TIMEOUT(fixture.root->property("animating").toBool(), 10000);
        QVERIFY(moves());

        fixture.view.showMinimized();
        QTRY_VERIFY_WITH_TIMEOUT(!fixture.root->property("animating").toBool(), 10000);

        fixture.view.showNormal();
        fixture.view.requestActivate();
        QTRY_VERIFY_WITH_TIMEOUT(fixture.root->property("animating").toBool(), 10000);
        QVERIFY(moves());
    }
};

TOVIMBLE_TEST(GoldenCircleItemTest)
#include "GoldenCircleItemTest.moc"
