/*
 * Guards outgoing service calls with a circuit breaker, a token bucket and a response cache, then
 * records what each answered call cost and how it went. APIGateway::request passes these in a
 * fixed order: breaker, bucket, cache, network, bookkeeping. Refusals are thrown as
 * APIGatewayError before anything is sent. Limits, recovery and cache age all read the same
 * injected clock, while call durations are measured in real time.
 */
#include "providers/APIGateway.h"

#include "core/Crypto.h"
#include "core/EnumNames.h"
#include "providers/ProviderHttpErrors.h"
#include "storage/AgentEvent.h"
#include "storage/AgentEventStore.h"

#include <QElapsedTimer>

using namespace Qt::StringLiterals;

namespace {

// An empty std::function throws when called, so a missing clock is replaced by the steady one,
// which changes of the system time do not move.
GatewayClock clockOrSteady(GatewayClock clock)
{
    if (clock)
        return clock;
    return [] { return std::chrono::steady_clock::now(); };
}

double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

constexpr std::array<EnumName<CircuitBreaker::State>, 3> kStateNames{{
    {CircuitBreaker::State::closed, "closed"},
    {CircuitBreaker::State::open, "open"},
    {CircuitBreaker::State::halfOpen, "halfOpen"},
}};

} // namespace

// MARK: TokenBucket

TokenBucket::TokenBucket(int requestsPerMinute, GatewayClock clock)
    : m_capacity(std::max(1, requestsPerMinute)),
      m_refillRate(double(m_capacity) / 60.0),
      m_tokens(m_capacity),
      m_clock(clockOrSteady(std::move(clock)))
{
    // Set in the body because m_clock is declared after m_lastRefill and is not yet built when
    // that member is initialised.
    m_lastRefill = m_clock();
}

// The caller must hold m_mutex; it is not recursive, so locking here would deadlock. Tokens build
// up in fractions and stop at the capacity.
void TokenBucket::refill()
{
    const auto now = m_clock();
    m_tokens = std::min(double(m_capacity), m_tokens + secondsBetween(m_lastRefill, now) * m_refillRate);
    m_lastRefill = now;
}

std::optional<double> TokenBucket::take()
{
    std::lock_guard lock(m_mutex);
    refill();
    if (m_tokens >= 1) {
        m_tokens -= 1;
        return std::nullopt;
    }
    refill();
    // At 60 requests per minute the rate is 1 per second, so 0.25 tokens left means a wait of 0.75
    // seconds. The second refill brings the count up to the present and may complete a token,
    // hence the floor at 0.
    return std::max(0.0, (1 - m_tokens) / m_refillRate);
}

double TokenBucket::tokens()
{
    std::lock_guard lock(m_mutex);
    refill();
    return m_tokens;
}

// MARK: CircuitBreaker

CircuitBreaker::CircuitBreaker(GatewayClock clock) : m_clock(clockOrSteady(std::move(clock))) {}

bool CircuitBreaker::allowsRequest()
{
    std::lock_guard lock(m_mutex);
    if (m_state != State::open || !m_lastFailure)
        return true;
    // No timer reopens the circuit; the change to half open happens only when a request asks, from
    // exactly 60 seconds on.
    if (m_clock() - *m_lastFailure >= kRecoveryTimeout) {
        m_state = State::halfOpen;
        return true;
    }
    return false;
}

void CircuitBreaker::recordFailure()
{
    std::lock_guard lock(m_mutex);
    ++m_failureCount;
    m_lastFailure = m_clock();
    // The count is not reset on turning half open, so after five failures one more makes six and
    // opens the breaker at once. The new failure time also restarts the 60 seconds.
    if (m_failureCount >= kFailureThreshold)
        m_state = State::open;
}

void CircuitBreaker::recordSuccess()
{
    std::lock_guard lock(m_mutex);
    m_failureCount = 0;
    m_state = State::closed;
}

// Gives the stored state: a breaker past its recovery time still reads as open until allowsRequest
// is called.
CircuitBreaker::State CircuitBreaker::state()
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

int CircuitBreaker::failureCount()
{
    std::lock_guard lock(m_mutex);
    return m_failureCount;
}

TOVIMBLE_ENUM_NAME_FUNCTIONS(CircuitBreaker::State, kStateNames, circuitStateFromString, allCircuitStates)

// MARK: APIGatewayError

APIGatewayError::APIGatewayError(APIGatewayErrorCode code, QString text, double waitSeconds, QString service)
    : ComponentError(code, std::move(text)), m_waitSeconds(waitSeconds), m_service(std::move(service))
{
}

APIGatewayError APIGatewayError::rateLimited(double waitSeconds)
{
    // The text drops the fraction, so 2.9 reads "2s"; waitSeconds keeps the exact value.
    return {APIGatewayErrorCode::rateLimited, u"Rate limited. Retry in %1s."_s.arg(qint64(waitSeconds)), waitSeconds, {}};
}

APIGatewayError APIGatewayError::circuitOpen(const QString& service)
{
    return {APIGatewayErrorCode::circuitOpen, u"Service '%1' circuit breaker is open."_s.arg(service), 0, service};
}

APIGatewayError APIGatewayError::serviceBlocked(const QString& service)
{
    return {APIGatewayErrorCode::serviceBlocked, u"Service '%1' is blocked."_s.arg(service), 0, service};
}

// MARK: APIGateway

APIGateway::APIGateway(QNetworkAccessManager& session, std::shared_ptr<AgentEventStore> eventStore, GatewayClock clock,
                       QObject* parent)
    : QObject(parent), m_session(session), m_eventStore(std::move(eventStore)), m_clock(clockOrSteady(std::move(clock)))
{
}

APIGateway::~APIGateway() = default;

void APIGateway::registerService(const QString& name, int requestsPerMinute)
{
    // Registering a name again starts a fresh, full bucket, but an open breaker stays open.
    m_rateLimiters.insert(name, std::make_shared<TokenBucket>(requestsPerMinute, m_clock));
    if (!m_circuits.contains(name))
        m_circuits.insert(name, std::make_shared<CircuitBreaker>(m_clock));
}

// Arguments are taken by value because the coroutine still uses them after co_await, when a
// caller's references could be gone. A service that was never registered has neither breaker nor
// bucket and goes straight through.
QCoro::Task<HttpResponse> APIGateway::request(QString service, HttpRequest request, bool cacheable, double cost,
                                              CancelToken cancel)
{
    // The limiter and breaker stay alive for this call even if the service
    // is registered anew while it waits.
    const std::shared_ptr<CircuitBreaker> breaker = m_circuits.value(service);
    const std::shared_ptr<TokenBucket> bucket = m_rateLimiters.value(service);
    // Asked before the bucket, so a request refused by the breaker uses no token. A cache hit
    // comes after both and does use one.
    if (breaker && !breaker->allowsRequest())
        throw APIGatewayError::circuitOpen(service);
    if (bucket) {
        if (const std::optional<double> wait = bucket->take())
            throw APIGatewayError::rateLimited(*wait);
    }

    const bool usesCache = cacheable && request.url().isValid() && !request.url().isEmpty();
    const QByteArray key = usesCache ? cacheKey(request) : QByteArray();
    if (usesCache) {
        // A hit returns before the cost, the log and the breaker are touched. An entry exactly 300
        // seconds old counts as stale and is replaced by the next successful answer.
        if (const CachedResponse* cached = m_responseCache.object(key); cached && m_clock() - cached->storedAt < kCacheLifetime)
            co_return cached->response;
    }

    QElapsedTimer timer;
    timer.start();
    const std::optional<HttpResponse> response = co_await fetchHttp(&m_session, request, cancel);
    if (!response)
        throw nonHttpResponseError();
    const double durationMs = double(timer.nsecsElapsed()) / 1e6;

    // A 404, for example, neither adds to the failure count nor clears it: the service did answer.
    if (breaker) {
        if (response->isSuccess())
            breaker->recordSuccess();
        else if (response->statusCode >= 500)
            breaker->recordFailure();
    }
    // Charged for every answer that came back, error statuses included.
    if (cost > 0) {
        m_serviceCosts[service] += cost;
        emit serviceCostsChanged();
    }
    logCall(service, request, response->statusCode, durationMs, cost);
    // The cache owns the inserted object; each entry costs 1, so beyond 200 the least recently
    // used ones are dropped.
    if (usesCache && response->isSuccess())
        m_responseCache.insert(key, new CachedResponse{*response, m_clock()});
    co_return *response;
}

QVariantMap APIGateway::serviceCostsMap() const
{
    QVariantMap costs;
    for (auto cost = m_serviceCosts.begin(); cost != m_serviceCosts.end(); ++cost)
        costs.insert(cost.key(), cost.value());
    return costs;
}

// The pointer is borrowed and stays good only until the service is registered again, which
// replaces the bucket.
TokenBucket* APIGateway::rateLimiter(const QString& service) const
{
    return m_rateLimiters.value(service).get();
}

// Also borrowed, but registering again keeps the breaker, so the pointer lasts as long as the
// gateway.
CircuitBreaker* APIGateway::circuit(const QString& service) const
{
    return m_circuits.value(service).get();
}

QByteArray APIGateway::cacheKey(const HttpRequest& request)
{
    // The body enters as a digest, which keeps the joined text short however large the body is.
    const QByteArray material = request.method + '\n' + request.url().toEncoded() + '\n' + sha256(request.body);
    return sha256(material).toHex();
}

void APIGateway::logCall(const QString& service, const HttpRequest& request, int status, double durationMs, double cost)
{
    if (!m_eventStore)
        return;
    AgentEvent event = AgentEvent::make(AgentEventType::toolCall, EventLogLevel::debug);
    event.toolName = u"api_gateway:"_s + service;
    // A 302 is logged as unsuccessful but without an error code, since codes start at 400, as in
    // HTTP_503.
    event.outputStatus = status >= 200 && status <= 299;
    event.durationMs = durationMs;
    if (cost > 0)
        event.cost = cost;
    if (status >= 400)
        event.errorCode = u"HTTP_"_s + QString::number(status);
    // Only the host is logged, because paths and queries can carry keys or user text.
    const QString host = request.url().host();
    event.metadata = encodeEventMetadata({{u"url"_s, host.isEmpty() ? u"unknown"_s : host},
                                          {u"status"_s, QString::number(status)}});
    m_eventStore->log(event);
}
