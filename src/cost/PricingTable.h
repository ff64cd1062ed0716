#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The prices of one model, in dollars per million tokens. `model` is a
// model name or the stem that names a family of them.
struct ModelPricing {
    QString provider;
    QString model;
    double inputPerMTok = 0;
    double outputPerMTok = 0;
    std::optional<double> cacheReadPerMTok;
    std::optional<double> cacheWritePerMTok;

    // The dollars of one call. Cache reads and writes are part of the input
    // count, so the uncached input is what is left of it (never below 0); a
    // cache price that is missing bills at the input price.
    double cost(qint64 input, qint64 output, qint64 cacheRead, qint64 cacheWrite) const;

    QJsonObject toJson() const;
    // Throws JsonDecodeError; the two cache prices may be missing or null.
    static ModelPricing fromJson(const QJsonValue& value);

    bool operator==(const ModelPricing&) const = default;
};

// A versioned table of prices; row order decides between equal matches.
struct PricingTable {
    qint64 version = 1;
    QDateTime updatedAt;
    QList<ModelPricing> models;

    // The table this build ships with.
    static const PricingTable& builtIn();

    // What calls of a model without a price count towards the spending
    // caps: a mid-range rate, so a custom endpoint or a model newer than the
    // table cannot spend without limit.
    static const ModelPricing& unpricedFallback();

    // The row of a provider and model, letter case ignored: the row named
    // exactly, else the longest row model that the requested model begins
    // with ("claude-sonnet-4-20250514" takes "claude-sonnet-4"; "gpt-4" does
    // not take "gpt-4-turbo"). Models of a provider that runs on this
    // machine ("ollama", "lmStudio") are free without a row of their own.
    // Nothing for any other model: it is unpriced.
    std::optional<ModelPricing> lookup(const QString& provider, const QString& model) const;

    // The dollars of one generated image of a model at a size ("1024x1024"),
    // standard quality; nothing for a model or size without a price.
    static std::optional<double> imagePrice(const QString& model, const QString& size);
    // What an image without a price counts towards the caps: the dearest
    // listed one.
    static constexpr double kUnpricedImageUSD = 0.12;

    QJsonObject toJson() const;
    // Throws JsonDecodeError; all three keys are required.
    static PricingTable fromJson(const QJsonValue& value);

    bool operator==(const PricingTable&) const = default;
};
