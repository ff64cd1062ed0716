#include "app/GoldenCircleItem.h"

#include "TestRegistry.h"

#include <QImage>
#include <QPainter>
#include <QTest>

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
};

TOVIMBLE_TEST(GoldenCircleItemTest)
#include "GoldenCircleItemTest.moc"
