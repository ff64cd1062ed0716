/*
 * Builds the fixed table of viz_* tool entries and the JSON schema for the one argument they take.
 * Each description is joined at run time from prose, a shared payload heading, and either a JSON
 * example or a pointer to another tool's example. The schema carries a shape's name only and sends
 * the reader to the description for its fields, so a change to a payload has to reach the example
 * as well as the shape string. The code here does not parse or check payloads, and the examples
 * are plain text to it.
 */
#include "viz/VizToolCatalogue.h"

#include "tools/VMAppToolProvider.h"

using namespace Qt::StringLiterals;

namespace viz_catalogue_detail {

// Ends in a colon without a line break, so the piece joined after it must bring its own separator:
// "\n" before a JSON example, a space before a short pointer. For viz_area_chart the join reads
// "PAYLOAD (JSON-encoded in `data`): same shape as viz_line_chart." As a plain char array it needs
// no construction at program start.
const char kPayload[] = "\nPAYLOAD (JSON-encoded in `data`):";

QString text(const char* utf8)
{
    // Without a length argument the conversion runs to the first zero byte, so a literal must not
    // contain \0 inside its text.
    return QString::fromUtf8(utf8);
}

} // namespace viz_catalogue_detail

// The list is const and lives until the program's static objects are destroyed, so callers may
// keep references to entries between calls. An entry's `name` is only a view and owns no
// characters; that works because the names here are string literals. A name assembled at run time
// would leave the view dangling.
const QList<VizToolEntry>& vizToolCatalogue()
{
    using viz_catalogue_detail::kPayload;
    using viz_catalogue_detail::text;
    // Built on the first call; C++ makes threads that arrive meanwhile wait until the list is
    // complete. Entries are filled by position: name, shape, label, description. Shape and label
    // have the same type, so swapping them would still compile. Some descriptions borrow an
    // example by tool name: area from line, donut from pie, tree from mindmap and orgchart,
    // network from flowchart and sankey. Renaming or dropping a tool means updating the entries
    // that mention it. When an example is edited, its pieces must still join into valid JSON
    // across the literal breaks.
    static const QList<VizToolEntry> entries{
        {"viz_bar_chart"_L1, u"VizChartData"_s, u"Rendering bar chart"_s,
         text("Render a bar chart to PNG. Supports single, grouped, and stacked bars. The result is saved to the "
              "workspace and the path is returned. Use for categorical comparisons (e.g. sales by region, feature "
              "usage counts).")
             + text(kPayload)
             + text("\n{\"title\":\"Sales\",\"xLabel\":\"Region\",\"yLabel\":\"Revenue\",\"series\":[{\"name\":\"Q1\","
                    "\"points\":[{\"x\":\"North\",\"y\":1200},{\"x\":\"South\",\"y\":950}]}],\"style\":\"grouped\"}"
                    "\n`style` may be \"grouped\" (default) or \"stacked\".")},
        {"viz_line_chart"_L1, u"VizChartData"_s, u"Rendering line chart"_s,
         text("Render a line chart to PNG. Supports multiple series. Use for trends over an ordered axis (time "
              "series, progression).")
             + text(kPayload)
             + text("\n{\"title\":\"MRR\",\"xLabel\":\"Month\",\"yLabel\":\"USD\",\"series\":[{\"name\":\"2025\","
                    "\"points\":[{\"x\":\"Jan\",\"y\":1000},{\"x\":\"Feb\",\"y\":1200}]}]}")},
        {"viz_area_chart"_L1, u"VizChartData"_s, u"Rendering area chart"_s,
         text("Render an area chart to PNG. Good for showing cumulative contribution or part-of-whole across an "
              "ordered axis.")
             + text(kPayload) + text(" same shape as viz_line_chart.")},
        {"viz_pie_chart"_L1, u"VizChartData"_s, u"Rendering pie chart"_s,
         text("Render a pie chart to PNG. Use for part-of-whole of a single series (e.g. market share). Pass a "
              "single series; labels come from point `x` values.")
             + text(kPayload)
             + text("\n{\"title\":\"Market Share\",\"series\":[{\"name\":\"share\",\"points\":[{\"x\":\"iOS\","
                    "\"y\":60},{\"x\":\"Android\",\"y\":35},{\"x\":\"Other\",\"y\":5}]}]}")},
        {"viz_donut_chart"_L1, u"VizChartData"_s, u"Rendering donut chart"_s,
         text("Render a donut chart (pie with a hollow center). Same payload as viz_pie_chart \u2014 use when you "
              "want to annotate a total in the middle or just prefer donut aesthetics.")
             + text(kPayload) + text(" same shape as viz_pie_chart.")},
        {"viz_scatter_plot"_L1, u"VizScatterData"_s, u"Rendering scatter plot"_s,
         text("Render a scatter plot to PNG. Shows relationships between two numeric dimensions. Points can be "
              "grouped by `category` which color-codes them.")
             + text(kPayload)
             + text("\n{\"title\":\"Height vs Weight\",\"xLabel\":\"Height (cm)\",\"yLabel\":\"Weight (kg)\","
                    "\"points\":[{\"x\":170,\"y\":65,\"category\":\"A\"},{\"x\":180,\"y\":80,\"category\":\"B\"}]}")},
        {"viz_bubble_chart"_L1, u"VizScatterData"_s, u"Rendering bubble chart"_s,
         text("Render a bubble chart to PNG. Scatter plot with an extra `size` dimension \u2014 useful for showing "
              "three quantitative variables at once.")
             + text(kPayload)
             + text("\n{\"title\":\"Countries by GDP\",\"xLabel\":\"Pop (M)\",\"yLabel\":\"GDP/capita\","
                    "\"points\":[{\"x\":300,\"y\":65000,\"size\":21000,\"category\":\"NA\"}]}")},
        {"viz_histogram"_L1, u"VizHistogramData"_s, u"Rendering histogram"_s,
         text("Render a histogram from a flat list of numeric values. The tool handles the binning \u2014 caller "
              "just provides raw values.")
             + text(kPayload)
             + text("\n{\"title\":\"Response Times\",\"xLabel\":\"ms\",\"values\":[23,45,67,12,34,56,78,90,23,45],"
                    "\"bins\":10}")},
        {"viz_heatmap"_L1, u"VizHeatmapData"_s, u"Rendering heatmap"_s,
         text("Render a 2D heatmap to PNG. Each cell has a row, column, and value. Color gradient runs pale yellow "
              "\u2192 deep red by intensity.")
             + text(kPayload)
             + text("\n{\"title\":\"Daily Activity\",\"xLabel\":\"Hour\",\"yLabel\":\"Day\",\"cells\":[{\"row\":"
                    "\"Mon\",\"column\":\"09\",\"value\":5}]}")},
        {"viz_mindmap"_L1, u"{title, root: VizTreeNode}"_s, u"Rendering mind map"_s,
         text("Render a radial mind map to PNG with a central root and concentric rings of descendants. Great for "
              "brainstorming layouts and knowledge maps.")
             + text(kPayload)
             + text("\n{\"title\":\"Roadmap\",\"root\":{\"label\":\"2026\",\"children\":[{\"label\":\"Q1\","
                    "\"children\":[{\"label\":\"Auth\"},{\"label\":\"Billing\"}]},{\"label\":\"Q2\"}]}}")},
        {"viz_flowchart"_L1, u"VizGraphData"_s, u"Rendering flowchart"_s,
         text("Render a left-to-right flowchart of boxes and arrows from a directed graph. Each node is a step; "
              "edges are transitions. Good for process / state-machine diagrams.")
             + text(kPayload)
             + text("\n{\"title\":\"Checkout\",\"nodes\":[{\"id\":\"a\",\"label\":\"Cart\"},{\"id\":\"b\","
                    "\"label\":\"Pay\"},{\"id\":\"c\",\"label\":\"Done\"}],\"edges\":[{\"from\":\"a\",\"to\":\"b\"},"
                    "{\"from\":\"b\",\"to\":\"c\"}]}")},
        {"viz_orgchart"_L1, u"{title, root: VizTreeNode}"_s, u"Rendering org chart"_s,
         text("Render a top-down hierarchy (Reingold-Tilford layout). Classic org chart \u2014 boxes for each node, "
              "straight lines between parent and child. Use for organization structures, taxonomy trees.")
             + text(kPayload)
             + text("\n{\"title\":\"Company\",\"root\":{\"label\":\"CEO\",\"children\":[{\"label\":\"CTO\","
                    "\"children\":[{\"label\":\"VP Eng\"}]},{\"label\":\"CFO\"}]}}")},
        {"viz_tree"_L1, u"{title, root: VizTreeNode}"_s, u"Rendering tree diagram"_s,
         text("Render a left-to-right nested tree \u2014 like a file explorer sidebar. Uses icons for folder vs leaf "
              "nodes. Use for hierarchical lists where depth matters more than width.")
             + text(kPayload) + text(" same shape as viz_mindmap/viz_orgchart.")},
        {"viz_timeline"_L1, u"VizTimelineData"_s, u"Rendering timeline"_s,
         text("Render a horizontal timeline with event markers alternating above and below the line. Use for "
              "project milestones, historical events.")
             + text(kPayload)
             + text("\n{\"title\":\"Releases\",\"events\":[{\"date\":\"2025-01-15\",\"title\":\"v1.0\","
                    "\"description\":\"Launch\"},{\"date\":\"2025-06-01\",\"title\":\"v1.5\"}]}")},
        {"viz_venn"_L1, u"VizVennData"_s, u"Rendering Venn diagram"_s,
         text("Render 2 or 3 overlapping circles with labels. Items listed under each set appear in the "
              "non-overlapping region; items in the `intersection` array go in the center.")
             + text(kPayload)
             + text("\n{\"title\":\"Skills\",\"sets\":[{\"label\":\"Frontend\",\"items\":[\"React\"]},{\"label\":"
                    "\"Backend\",\"items\":[\"Go\"]}],\"intersection\":[\"TypeScript\"]}")},
        {"viz_sankey"_L1, u"VizGraphData"_s, u"Rendering Sankey diagram"_s,
         text("Render a Sankey flow diagram. Nodes are grouped into left-to-right stages by longest path; edge "
              "thickness is proportional to weight. Use for showing how quantities flow between categories.")
             + text(kPayload)
             + text("\n{\"title\":\"Budget\",\"nodes\":[{\"id\":\"rev\",\"label\":\"Revenue\"},{\"id\":\"ops\","
                    "\"label\":\"Ops\"},{\"id\":\"rnd\",\"label\":\"R&D\"}],\"edges\":[{\"from\":\"rev\",\"to\":"
                    "\"ops\",\"weight\":400},{\"from\":\"rev\",\"to\":\"rnd\",\"weight\":300}]}")},
        {"viz_network"_L1, u"VizGraphData"_s, u"Rendering network graph"_s,
         text("Render a force-directed network graph. Good for knowledge graphs, relationship maps, and any graph "
              "where position isn't hierarchical. Uses Fruchterman-Reingold layout (50 iterations).")
             + text(kPayload) + text(" same shape as viz_flowchart/viz_sankey.")},
        {"viz_gantt"_L1, u"VizGanttData"_s, u"Rendering Gantt chart"_s,
         text("Render a Gantt chart from dated tasks. Each task has a name, start date, end date, and optional "
              "dependencies.")
             + text(kPayload)
             + text("\n{\"title\":\"Sprint\",\"tasks\":[{\"name\":\"Design\",\"start\":\"2026-04-01\",\"end\":"
                    "\"2026-04-08\"},{\"name\":\"Build\",\"start\":\"2026-04-08\",\"end\":\"2026-04-22\","
                    "\"dependencies\":[\"Design\"]}]}")},
        {"viz_auto"_L1, u"any viz payload + optional `type` field"_s, u"Rendering visualization (auto)"_s,
         text("Auto-dispatch visualization. Takes a JSON payload and an optional `type` hint, picks the most "
              "appropriate renderer, and produces a PNG. If `type` is omitted, the tool inspects the payload and "
              "chooses among bar / line / pie / scatter / histogram / tree / timeline / graph. Use this when you "
              "have data but don't know which chart best fits \u2014 saves the LLM from having to decide.")
             + text(kPayload)
             + text(" any of the shapes listed in the other viz_* tools. Optional top-level `type` key forces a "
                    "specific renderer.")},
    };
    // Returning a reference is sound because the static outlives the call. A caller that copies
    // the list shares its storage until one of the two is modified.
    return entries;
}

// Inserts `shape` into the sentence as it is, so it may be a type name or a short phrase such as
// "{title, root: VizTreeNode}". For "VizGraphData" the description becomes "JSON-encoded payload
// matching the VizGraphData shape documented in the tool description." The name is not checked
// against the catalogue, and a new object is built on every call.
QJsonObject vizDataParameterSchema(const QString& shape)
{
    // The payload is declared as a string, not as a nested object, so a caller sends JSON text
    // inside JSON and its quotes are escaped once more: {"data": "{\"title\":\"Sales\"}"}. The
    // schema therefore can't express which fields the payload has; this sentence and the tool's
    // description are what tell the model.
    const QJsonObject data{
        {"type"_L1, "string"_L1},
        {"description"_L1,
         u"JSON-encoded payload matching the "_s + shape + u" shape documented in the tool description."_s},
    };
    // The outer object maps each parameter name to its schema, and the list names the required
    // ones. Both must spell "data" the same way, or the schema would require a property that it
    // does not declare.
    return VMAppToolProvider::objectSchema(QJsonObject{{"data"_L1, data}}, {u"data"_s});
}
