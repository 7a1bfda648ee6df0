/*
 * Shows particles or image patches in a grid, with the picture in column 0 and texts after it.
 * SetData stores the full set in particles; ShowRange and SetParticles pick from it, while a
 * double click on a label reorders shown, the particles last laid out. Both paths end in
 * AppendRows, which replaces the rows, draws pictures and texts and then sizes the columns. Init
 * creates the grid, so it must run before the methods that fill, sort or clear it.
 */
#include "kz/ui/table_panel.h"

#include "kz/particle_group_appender.h"
#include "kz/styled_layout.h"
#include "kz/ui/image_cell_render.h"
#include "kz/ui/image_panel.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <exception>
#include <fmt/format.h>
#include <string_view>
#include <spdlog/spdlog.h>
#include <unordered_set>
#include <utility>
#include <wx/dcclient.h>
#include <wx/grid.h>

namespace kz::ui {
namespace {

constexpr int kPadding = 10;
// Around the widest text of a column, as the grid's own column sizing leaves.
constexpr int kColumnMargin = 10;

// The features shown, by their names among the stored features of a particle.
constexpr std::string_view kFeatureColumns[] = {"area", "peri", "AED", "PED", "circularity", "MBRL", "MBRS", "MBRR",
    "MFDL", "MFDS", "MFDR", "extent", "box_ratio", "compactness", "sharpness", "cx", "cy"};

// An unknown name gives a null member pointer. ColumnFields stores the result unchecked and
// AppendRows dereferences it, so a name added to kFeatureColumns must be in kParticleFeatures as
// well.
double Particle::*FeatureOf(std::string_view name)
{
    for (const ParticleFeature& f : kParticleFeatures) {
        if (f.name == name) {
            return f.field;
        }
    }
    return nullptr;
}

// The fields of the columns, in column order.
const std::vector<double Particle::*>& ColumnFields()
{
    // Built once, at the first call. Entry i belongs to grid column i + 1, since the picture takes
    // column 0.
    static const std::vector<double Particle::*> fields = [] {
        std::vector<double Particle::*> f;
        for (const std::string_view name : kFeatureColumns) {
            f.push_back(FeatureOf(name));
        }
        return f;
    }();
    return fields;
}

wxString Text(const std::string& s)
{
    return wxString::FromUTF8(s.data(), s.size());
}

// The widest of the texts in the DC's font, measuring few of them: a text's width is nearly the sum of its
// characters' widths (kerning moves it by a pixel or so), so only the texts whose sum comes within a few
// pixels of the largest sum are measured whole. A text with a character beyond ASCII is always measured.
int WidestText(wxDC& dc, const std::vector<wxString>& texts)
{
    // In pixels: with a largest sum of 120, texts whose sums are 116 or more are measured whole.
    constexpr int kSlack = 4;
    std::array<int, 128> advance;
    // -1 marks a character not measured yet. The cache lives for one call only, because the DC's
    // font may differ at the next.
    advance.fill(-1);
    std::vector<int> sums(texts.size(), 0);
    int most = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        int sum = 0;
        for (const wxUniChar ch : texts[i]) {
            const auto code = static_cast<std::uint32_t>(ch.GetValue());
            if (code >= advance.size()) {
                sum = INT_MAX;
                break;
            }
            if (advance[code] < 0) {
                advance[code] = dc.GetTextExtent(wxString(ch)).x;
            }
            sum += advance[code];
        }
        sums[i] = sum;
        most = std::max(most, sum);
    }
    int widest = 0;
    std::unordered_set<std::wstring> measured;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (sums[i] == INT_MAX || sums[i] >= most - kSlack) {
            if (measured.insert(texts[i].ToStdWstring()).second) {
                widest = std::max(widest, dc.GetMultiLineTextExtent(texts[i]).x);
            }
        }
    }
    return widest;
}

} // namespace

const std::vector<wxString>& TablePanel::ColumnLabels()
{
    // Same order as ColumnFields, shifted by the picture column. SortBy finds the feature by
    // comparing the label with its name, so a label worded differently would no longer sort.
    static const std::vector<wxString> labels = [] {
        std::vector<wxString> l{"Image"};
        for (const std::string_view name : kFeatureColumns) {
            l.emplace_back(wxString::FromUTF8(name.data(), name.size()));
        }
        return l;
    }();
    return labels;
}

TablePanel::TablePanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel")
{
}

TablePanel::~TablePanel() = default;

void TablePanel::Init(int maxWidth)
{
    auto* content = SetStyledRootSizer(this, new wxBoxSizer(wxVERTICAL), BaseStyleSelectors());
    grid = AddStyled(content, new wxGrid(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS, "grid"),
                     BaseStyleSelectors());
    const auto& labels = ColumnLabels();
    grid->CreateGrid(0, static_cast<int>(labels.size()), wxGrid::wxGridSelectCells);
    for (std::size_t c = 0; c < labels.size(); ++c) {
        grid->SetColLabelValue(static_cast<int>(c), labels[c]);
    }
    grid->SetMaxSize(wxSize(maxWidth, -1));
    // Dragging changes a column's position on screen, not its index, so the indexes used for
    // cells, labels and sorting stay valid.
    grid->EnableDragColMove(true);
    grid->Bind(wxEVT_GRID_LABEL_LEFT_DCLICK, &TablePanel::OnLabelDoubleClick, this);
}

// Only stores the lists; the grid keeps its present rows until a method that fills it is called.
void TablePanel::SetData(std::vector<std::shared_ptr<ImagePatch>> newPatches,
                         std::vector<std::shared_ptr<Particle>> newParticles)
{
    patches = std::move(newPatches);
    particles = std::move(newParticles);
}

// Without a patch the cell gets an empty bitmap and the row is only kPadding high. A picture that
// cannot be converted is left out too, but its row keeps the size the picture would have had.
void TablePanel::SetPictureRow(int r, const ImagePatch* patch)
{
    wxBitmap bitmap;
    int rows = 0;
    int cols = 0;
    if (patch != nullptr) {
        rows = patch->image.rows;
        cols = patch->image.cols;
        try {
            const wxImage image = MatToImage(patch->format, patch->image);
            if (image.IsOk()) {
                bitmap = wxBitmap(image);
            }
        } catch (const std::exception& e) {
            spdlog::error("TablePanel: patch {} of frame {} shown without its picture - {}", patch->id,
                          patch->frame_id, e.what());
        }
    }
    // The grid takes over the renderer's reference, so it is not deleted here.
    grid->SetCellRenderer(r, 0, new ImageCellRender(bitmap));
    // A picture 48 pixels high gives a row of 58. The width set next is overwritten by each later
    // row, and SizeColumns fits the column to them all at the end.
    grid->SetRowSize(r, rows + kPadding);
    grid->SetColSize(0, cols + kPadding);
}

void TablePanel::AppendRows(std::vector<std::shared_ptr<Particle>> list)
{
    // Nulls go first, so that row r shows shown[r] and the loop below, like the comparison in
    // SortBy, may dereference every entry.
    std::erase(list, nullptr);
    shown = std::move(list);
    // Holds back repainting until EndBatch, so the emptied and half-filled grid is not drawn.
    grid->BeginBatch();
    if (grid->GetNumberRows() > 0) {
        grid->DeleteRows(0, grid->GetNumberRows());
    }
    // All rows at once: the grid lays out its rows again after each append.
    int r = 0;
    if (!shown.empty()) {
        grid->AppendRows(static_cast<int>(shown.size()));
    }
    for (const std::shared_ptr<Particle>& particle : shown) {
        SetPictureRow(r, particle->patch.get());
        const auto& fields = ColumnFields();
        for (std::size_t c = 0; c < fields.size(); ++c) {
            // Two decimals, so 3.14159 reads 3.14. Sorting uses the stored values and not these
            // texts.
            grid->SetCellValue(r, static_cast<int>(c + 1), Text(fmt::format("{:.2f}", (*particle).*fields[c])));
        }
        ++r;
    }
    SizeColumns();
    grid->EndBatch();
}

// Adds below the rows already there, where AppendRows first deletes them.
void TablePanel::AppendPatches(std::vector<std::shared_ptr<ImagePatch>> list)
{
    std::erase(list, nullptr);
    grid->BeginBatch();
    // Taken before the append: with five rows present, the first patch goes into row 5.
    int r = grid->GetNumberRows();
    if (!list.empty()) {
        grid->AppendRows(static_cast<int>(list.size()));
    }
    for (const std::shared_ptr<ImagePatch>& patch : list) {
        SetPictureRow(r, patch.get());
        const wxString id = Text(fmt::format("{}", patch->id));
        grid->SetCellValue(r, 1, id);
        grid->SetCellValue(r, 2, id);
        ++r;
    }
    SizeColumns();
    grid->EndBatch();
}

void TablePanel::SizeColumns()
{
    // The picture column as the grid sizes it (its renderer knows the pictures).
    grid->AutoSizeColumn(0, true);
    // The text columns as the grid sizes them: the widest of label and texts and a margin, also as the
    // column's least width; but measured here, each distinct text once, rather than cell by cell.
    wxClientDC dc(grid->GetGridWindow());
    // One buffer serves all columns; the inner loop overwrites every entry, so nothing is left
    // from the column before.
    std::vector<wxString> texts(static_cast<std::size_t>(grid->GetNumberRows()));
    for (int c = 1; c < grid->GetNumberCols(); ++c) {
        for (int r = 0; r < grid->GetNumberRows(); ++r) {
            texts[static_cast<std::size_t>(r)] = grid->GetCellValue(r, c);
        }
        // WidestText measures in the DC's current font, so the cell font must be set before it and
        // the label font before the label is measured.
        dc.SetFont(grid->GetDefaultCellFont());
        int widest = WidestText(dc, texts);
        dc.SetFont(grid->GetLabelFont());
        widest = std::max(widest, dc.GetMultiLineTextExtent(grid->GetColLabelValue(c)).x);
        // A widest text of 72 pixels gives a column of 82. With neither label nor cell text the
        // grid's default width is used.
        const int width = widest > 0 ? widest + kColumnMargin : grid->GetDefaultColSize();
        grid->SetColSize(c, width);
        grid->SetColMinimalWidth(c, width);
    }
}

// Marking positions instead of copying in their order keeps the particles in stored order, shows
// duplicates once and drops positions out of range. With five particles, {4, 1, 1, 9} shows
// particle 1 and then 4.
void TablePanel::SetParticles(std::vector<std::size_t> positions)
{
    std::vector<bool> taken(particles.size(), false);
    for (const std::size_t p : positions) {
        if (p < taken.size()) {
            taken[p] = true;
        }
    }
    std::vector<std::shared_ptr<Particle>> selection;
    for (std::size_t i = 0; i < particles.size(); ++i) {
        if (taken[i]) {
            selection.push_back(particles[i]);
        }
    }
    AppendRows(std::move(selection));
}

// Both ends belong to the range; a NaN fails both comparisons and is left out. A parameter missing
// from the table, or one without a feature, selects nothing, and the empty selection then empties
// the grid.
void TablePanel::ShowRange(double min, double max, SelectGraphParam param, const ParamTable& params)
{
    std::vector<std::size_t> positions;
    const auto it = params.find(param);
    if (it != params.end() && it->second.feature != nullptr) {
        const double Particle::*feature = it->second.feature;
        for (std::size_t j = 0; j < particles.size(); ++j) {
            if (!particles[j]) {
                continue;
            }
            const double v = (*particles[j]).*feature;
            if (min <= v && v <= max) {
                positions.push_back(j);
            }
        }
    }
    SetParticles(std::move(positions));
}

// Only the grid's rows go; particles is kept, so ShowRange can fill the table again.
void TablePanel::Clear()
{
    if (grid->GetNumberRows() > 0) {
        grid->DeleteRows(0, grid->GetNumberRows());
    }
}

void TablePanel::OnLabelDoubleClick(wxGridEvent& event)
{
    const int c = event.GetCol();
    // Row labels and the corner report column -1.
    if (c < 0) {
        return;
    }
    try {
        // A second double click on the same label turns the order round; another column starts
        // ascending.
        if (c == sortColumn) {
            ascending = !ascending;
        } else {
            sortColumn = c;
            ascending = true;
        }
        SortBy(grid->GetColLabelValue(c));
    } catch (const std::exception& e) {
        spdlog::error("TablePanel: sorting by column {} failed - {}", c, e.what());
    }
}

void TablePanel::SortBy(const wxString& label)
{
    if (shown.empty() || label == "Image") {
        return;
    }
    // Only the columns' labels name a feature.
    double Particle::*feature = nullptr;
    for (const std::string_view name : kFeatureColumns) {
        if (label.utf8_string() == name) {
            feature = FeatureOf(name);
        }
    }
    // The sort is stable, so ties keep the order on display: sorting by cy and then by area leaves
    // equal areas ordered by cy. Descending swaps the operands instead of reversing the result,
    // which keeps ties in place there too.
    std::vector<std::shared_ptr<Particle>> sorted = shown;
    if (feature != nullptr) {
        std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
            return ascending ? (*a).*feature < (*b).*feature : (*b).*feature < (*a).*feature;
        });
    }
    AppendRows(std::move(sorted));
}

} // namespace kz::ui
