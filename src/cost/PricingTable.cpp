/*
 * Turns token counts into dollars and finds the price row for a requested model. A caller looks up
 * a row by provider and model and calls cost() on it; lookup() returns nothing for an unpriced
 * model, and unpricedFallback() supplies a rate for that case. The built-in table and one decoded
 * from JSON have the same form, and decoding refuses negative prices. Images are priced apart,
 * from a fixed list by model and size.
 */
#include "cost/PricingTable.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"

#include <QJsonArray>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

double ModelPricing::cost(qint64 input, qint64 output, qint64 cacheRead, qint64 cacheWrite) const
{
    // Negative counts are taken as 0, so that no part of a call can lower its cost.
    input = std::max<qint64>(input, 0);
    output = std::max<qint64>(output, 0);
    cacheRead = std::max<qint64>(cacheRead, 0);
    cacheWrite = std::max<qint64>(cacheWrite, 0);
    // Differences in doubles: the counts come from outside and may sit near
    // the largest integer.
    const double uncached = std::max(0.0, double(input) - double(cacheRead) - double(cacheWrite));
    // At prices of 3 in, 15 out, 0.3 read and 3.75 write, a call with 1000 input tokens, of which
    // 600 read and 100 written, and 200 output tokens has 300 uncached. That gives 900 + 180 + 375
    // on the input side and 3000 for the output, 4455 in all, or $0.004455 after the division by a
    // million.
    const double readPrice = cacheReadPerMTok.value_or(inputPerMTok);
    const double writePrice = cacheWritePerMTok.value_or(inputPerMTok);
    const double inputSide = (inputPerMTok * uncached + readPrice * double(cacheRead)) + writePrice * double(cacheWrite);
    return (outputPerMTok * double(output) + inputSide) / 1'000'000.0;
}

QJsonObject ModelPricing::toJson() const
{
    QJsonObject object{
        {u"provider"_s, provider},
        {u"model"_s, model},
        {u"inputPerMTok"_s, inputPerMTok},
        {u"outputPerMTok"_s, outputPerMTok},
    };
    // A missing cache price is left out rather than written as 0: 0 would make cached tokens free,
    // while a missing price falls back to the input price.
    if (cacheReadPerMTok)
        object.insert(u"cacheReadPerMTok"_s, *cacheReadPerMTok);
    if (cacheWritePerMTok)
        object.insert(u"cacheWritePerMTok"_s, *cacheWritePerMTok);
    return object;
}

ModelPricing ModelPricing::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    ModelPricing pricing;
    pricing.provider = reader.string("provider"_L1);
    pricing.model = reader.string("model"_L1);
    pricing.inputPerMTok = reader.number("inputPerMTok"_L1);
    pricing.outputPerMTok = reader.number("outputPerMTok"_L1);
    pricing.cacheReadPerMTok = reader.optionalNumber("cacheReadPerMTok"_L1);
    pricing.cacheWritePerMTok = reader.optionalNumber("cacheWritePerMTok"_L1);
    // A negative price would make calls give money back and lower every total.
    for (const auto& [key, price] : {std::pair{"inputPerMTok"_L1, std::optional(pricing.inputPerMTok)},
                                     std::pair{"outputPerMTok"_L1, std::optional(pricing.outputPerMTok)},
                                     std::pair{"cacheReadPerMTok"_L1, pricing.cacheReadPerMTok},
                                     std::pair{"cacheWritePerMTok"_L1, pricing.cacheWritePerMTok}}) {
        // A price of 0 is accepted, as free models need it. The error carries the key, so the
        // message can point to the field at fault.
        if (price && *price < 0)
            throw reader.error(JsonDecodeError::Code::dataCorrupted, key, u"a price below 0"_s);
    }
    return pricing;
}

const PricingTable& PricingTable::builtIn()
{
    // Built once, on first use, and then shared by reference for the rest of the run.
    static const PricingTable table = [] {
        PricingTable built;
        built.version = 1;
        built.updatedAt = QDateTime::fromSecsSinceEpoch(1'736'640'000, Qt::UTC);
        // Prices follow the order input, output, cache read, cache write. A row that leaves out
        // the last two bills cached tokens at its input price; "gpt-4o" gives a read price only,
        // so its cache writes cost 2.5 per million.
        const auto row = [&](const char* provider, const char* model, double input, double output,
                             std::optional<double> read = std::nullopt, std::optional<double> write = std::nullopt) {
            built.models.append(ModelPricing{QString::fromLatin1(provider), QString::fromLatin1(model), input, output,
                                             read, write});
        };
        row("anthropic", "claude-opus-4", 15, 75, 1.5, 18.75);
        row("anthropic", "claude-sonnet-4", 3, 15, 0.3, 3.75);
        row("anthropic", "claude-haiku-4", 1, 5, 0.1, 1.25);
        row("anthropic", "claude-3-5-sonnet", 3, 15, 0.3, 3.75);
        row("anthropic", "claude-3-5-haiku", 0.8, 4, 0.08, 1);
        row("anthropic", "claude-3-opus", 15, 75, 1.5, 18.75);
        row("anthropic", "claude-3-haiku", 0.25, 1.25, 0.03, 0.3);
        row("openAI", "gpt-4o", 2.5, 10, 1.25);
        row("openAI", "gpt-4o-mini", 0.15, 0.6, 0.075);
        row("openAI", "gpt-4-turbo", 10, 30);
        row("openAI", "gpt-4", 30, 60);
        row("openAI", "gpt-3.5-turbo", 0.5, 1.5);
        row("openAI", "o1", 15, 60);
        row("openAI", "o1-mini", 3, 12);
        row("openAI", "o1-preview", 15, 60);
        row("google", "gemini-2.0-flash", 0.1, 0.4);
        row("google", "gemini-2.0-flash-lite", 0.075, 0.3);
        row("google", "gemini-1.5-pro", 1.25, 5);
        row("google", "gemini-1.5-flash", 0.075, 0.3);
        row("deepseek", "deepseek-chat", 0.27, 1.1, 0.07);
        row("deepseek", "deepseek-reasoner", 0.55, 2.19, 0.14);
        row("openRouter", "anthropic/claude-sonnet-4", 3, 15);
        row("openRouter", "anthropic/claude-opus-4", 15, 75);
        row("openRouter", "openai/gpt-4o", 2.5, 10);
        // Explicit zeros make these rows free. lookup() also treats other models of these two
        // providers as free.
        row("ollama", "llama3.1", 0, 0);
        row("lmStudio", "default", 0, 0);
        return built;
    }();
    return table;
}

const ModelPricing& PricingTable::unpricedFallback()
{
    // The names stay empty because this rate belongs to no model. It has no cache prices either,
    // so cached input counts at the full 3 per million.
    static const ModelPricing fallback{QString(), QString(), 3, 15, std::nullopt, std::nullopt};
    return fallback;
}

std::optional<double> PricingTable::imagePrice(const QString& model, const QString& size)
{
    struct ImagePrice {
        const char* model;
        const char* size;
        double usd;
    };
    static constexpr ImagePrice kImagePrices[] = {
        {"dall-e-3", "1024x1024", 0.04},
        {"dall-e-3", "1792x1024", 0.08},
        {"dall-e-3", "1024x1792", 0.08},
        {"dall-e-2", "1024x1024", 0.02},
        {"dall-e-2", "512x512", 0.018},
        {"dall-e-2", "256x256", 0.016},
    };
    for (const ImagePrice& price : kImagePrices) {
        // The model must match in full, letter case aside; stems do not work here as they do in
        // lookup(). The size is compared exactly, so "1024X1024" finds nothing.
        if (model.compare(QLatin1String(price.model), Qt::CaseInsensitive) == 0 && size == QLatin1String(price.size))
            return price.usd;
    }
    return std::nullopt;
}

std::optional<ModelPricing> PricingTable::lookup(const QString& provider, const QString& model) const
{
    const QString wantedProvider = provider.toLower();
    const QString wantedModel = model.toLower();
    // Pointers into `models` avoid copying rows while sorting. They hold because the list is not
    // changed during the lookup.
    QList<const ModelPricing*> ofProvider;
    for (const ModelPricing& row : models) {
        if (row.provider.toLower() != wantedProvider)
            continue;
        // An exact name ends the search at once, wherever it stands in the table, so stems are
        // tried only when no row of the provider has the full name.
        if (row.model.toLower() == wantedModel)
            return row;
        ofProvider.append(&row);
    }
    // Longest stem first: "gpt-4o-mini-2024-07-18" begins with "gpt-4", "gpt-4o" and
    // "gpt-4o-mini", and must take the last at 0.15 rather than 30 or 2.5 for input. The stable
    // sort keeps table order between stems of equal length.
    std::stable_sort(ofProvider.begin(), ofProvider.end(), [](const ModelPricing* a, const ModelPricing* b) {
        return a->model.size() > b->model.size();
    });
    // An empty row model is skipped, since every name begins with the empty string and the row
    // would price the provider's whole range.
    for (const ModelPricing* row : ofProvider) {
        // A stem matches the names that begin with it, never the reverse:
        // a shorter request is another model, not a cheaper spelling.
        if (!row->model.isEmpty() && wantedModel.startsWith(row->model.toLower()))
            return *row;
    }
    // Compared in lower case, as wantedProvider already is. This comes after the rows, so a table
    // can still set a price for a local model. The result keeps the caller's own spelling of the
    // names.
    if (wantedProvider == "ollama"_L1 || wantedProvider == "lmstudio"_L1)
        return ModelPricing{provider, model, 0, 0, std::nullopt, std::nullopt};
    return std::nullopt;
}

QJsonObject PricingTable::toJson() const
{
    QJsonArray rows;
    for (const ModelPricing& row : models)
        rows.append(row.toJson());
    return QJsonObject{
        {u"version"_s, version},
        {u"updatedAt"_s, isoDateStringWholeSeconds(updatedAt)},
        {u"models"_s, rows},
    };
}

PricingTable PricingTable::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    PricingTable table;
    // A missing or malformed key throws out of here, so a caller gets a complete table or none.
    table.version = reader.integer("version"_L1);
    table.updatedAt = reader.date("updatedAt"_L1, &parseIsoDate);
    table.models = reader.list<ModelPricing>("models"_L1);
    return table;
}
