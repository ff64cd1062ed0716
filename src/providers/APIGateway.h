#pragma once

#include "core/CancelToken.h"
#include "core/ComponentError.h"
#include "core/HttpRequest.h"

#include <QByteArray>
#include <QCache>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class AgentEventStore;
class QNetworkAccessManager;

// The time the gateway's limits run on; tests move it by hand.
using GatewayClock = std::function<std::chrono::steady_clock::time_point()>;

// A per-service rate limit: `capacity` requests at once, refilled at
// capacity per minute. Safe to use from any thread.
class TokenBucket {
public:
    TokenBucket(int requestsPerMinute, GatewayClock clock);

    // Refills, then takes a token; nothing when one was taken, else the
    // seconds until the next one.
    std::optional<double> take();

    int capacity() const { return m_capacity; }
    double refillRate() const { return m_refillRate; }
    double tokens();

private:
    void refill();

    std::mutex m_mutex;
    const int m_capacity;
    const double m_refillRate;  // tokens per second
    double m_tokens;
    std::chrono::steady_clock::time_point m_lastRefill;
    GatewayClock m_clock;
};

// A per-service circuit breaker: five failures (5xx answers) in a row open
// it; 60 seconds after the last failure one request may try again (half
// open); a success closes it, a failure opens it again. Safe from any thread.
class CircuitBreaker {
public:
    enum class State { closed, open, halfOpen };

    static constexpr int kFailureThreshold = 5;
    static constexpr std::chrono::seconds kRecoveryTimeout{60};

    explicit CircuitBreaker(GatewayClock clock);

    // Whether a request may go; an open breaker past its recovery time
    // turns half open and lets it.
    bool allowsRequest();
    void recordFailure();
    void recordSuccess();

    State state();
    int failureCount();

private:
    std::mutex m_mutex;
    State m_state = State::closed;
    int m_failureCount = 0;
    std::optional<std::chrono::steady_clock::time_point> m_lastFailure;
    GatewayClock m_clock;
};

QString toString(CircuitBreaker::State state);
std::optional<CircuitBreaker::State> circuitStateFromString(QStringView text);
const std::array<CircuitBreaker::State, 3>& allCircuitStates();

enum class APIGatewayErrorCode {
    rateLimited,
    circuitOpen,
    serviceBlocked,
};

class APIGatewayError : public ComponentError<APIGatewayErrorCode> {
public:
    // "Rate limited. Retry in <whole seconds>s."
    static APIGatewayError rateLimited(double waitSeconds);
    // "Service '<name>' circuit breaker is open."
    static APIGatewayError circuitOpen(const QString& service);
    // "Service '<name>' is blocked."
    static APIGatewayError serviceBlocked(const QString& service);

    double waitSeconds() const { return m_waitSeconds; }
    const QString& service() const { return m_service; }

private:
    APIGatewayError(APIGatewayErrorCode code, QString text, double waitSeconds, QString service);

    double m_waitSeconds = 0;
    QString m_service;
};

// The guard of whole-answer service calls (model calls without streaming,
// content generation, summaries, web searches): per named service a rate
// limit and a circuit breaker, an optional five-minute response cache, the
// call itself, a per-service cost total and one event per answered call in
// the agent event log. It refuses instead of waiting; the caller decides.
// Main thread only (the buckets and breakers are safe anywhere).
class APIGateway : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built once by the app")
    // Service name → accumulated cost in dollars.
    Q_PROPERTY(QVariantMap serviceCosts READ serviceCostsMap NOTIFY serviceCostsChanged)

public:
    static constexpr int kCacheCapacity = 200;
    static constexpr std::chrono::seconds kCacheLifetime{300};

    // Without an event store no events are written.
    APIGateway(QNetworkAccessManager& session, std::shared_ptr<AgentEventStore> eventStore, GatewayClock clock = {},
               QObject* parent = nullptr);
    ~APIGateway() override;

    // A full bucket for the service; its breaker is made only once and kept.
    void registerService(const QString& name, int requestsPerMinute);

    // Sends the request for the service. A cacheable request answered with
    // 2xx within the last five minutes is answered from the cache, keyed by
    // method, address and body. HTTP error statuses are answers, not errors;
    // only 5xx count against the breaker. Throws APIGatewayError (refused),
    // HttpTransportError (no answer; the breaker is not told) or
    // AssistantServiceError networkError "Non-HTTP response"; once `cancel`
    // is cancelled it aborts the request and throws OperationCancelledError.
    QCoro::Task<HttpResponse> request(QString service, HttpRequest request, bool cacheable = false, double cost = 0,
                                      CancelToken cancel = {});

    const QMap<QString, double>& serviceCosts() const { return m_serviceCosts; }
    QVariantMap serviceCostsMap() const;
    // Null for a service never registered.
    TokenBucket* rateLimiter(const QString& service) const;
    CircuitBreaker* circuit(const QString& service) const;

    // The cache key of a request: a SHA-256 over method, address and the
    // body's own SHA-256, in hexadecimal. It holds no part of the request
    // in the clear, so no key in an address or body can show through it.
    static QByteArray cacheKey(const HttpRequest& request);

signals:
    void serviceCostsChanged();

private:
    struct CachedResponse {
        HttpResponse response;
        std::chrono::steady_clock::time_point storedAt;
    };

    void logCall(const QString& service, const HttpRequest& request, int status, double durationMs, double cost);

    QNetworkAccessManager& m_session;
    std::shared_ptr<AgentEventStore> m_eventStore;
    GatewayClock m_clock;
    QMap<QString, double> m_serviceCosts;
    QHash<QString, std::shared_ptr<TokenBucket>> m_rateLimiters;
    QHash<QString, std::shared_ptr<CircuitBreaker>> m_circuits;
    QCache<QByteArray, CachedResponse> m_responseCache{kCacheCapacity};
};
