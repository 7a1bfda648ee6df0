// The particle table: its grid, rows built from particles (picture row and column sizes, two-decimal texts,
// a picture that cannot be converted mid-list), the image renderer's geometry drawn offscreen, sorting by a
// label double click, selection by range and by position (particles whose ids are all 0, as before they are
// recorded), patches with 64-bit ids, and a screenshot.
#include "kz/testing/gui.h"
#include "kz/testing/test_env.h"
#include "kz/ui/image_cell_render.h"
#include "kz/ui/table_panel.h"

#include <cmath>
#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/grid.h>
#include <wx/sizer.h>

namespace kz::ui {
namespace {

using namespace std::chrono_literals;

// Builds a particle with only what the table reads in these tests: two features and a patch of one
// flat grey. The image takes its height first, as cv::Mat counts rows before columns, while the
// rect takes width first. The patch id is left at its default, so a test that looks for an id sets
// it itself.
std::shared_ptr<Particle> MakeParticle(double area, double peri = 0.0, int w = 20, int h = 16, unsigned char grey = 90)
{
    auto particle = std::make_shared<Particle>();
    particle->area = area;
    particle->peri = peri;
    particle->patch = std::make_shared<ImagePatch>();
    particle->patch->rect = cv::Rect(0, 0, w, h);
    particle->patch->image = cv::Mat(h, w, CV_8UC1, cv::Scalar(grey));
    return particle;
}

class TablePanelTest : public kz::testing::GuiTest {
protected:
    // Init comes before the panel joins the sizer, and the events are pumped last, so each test
    // starts with a table that is built, shown and laid out at its real size.
    TablePanelTest()
    {
        frame = new wxFrame(nullptr, wxID_ANY, "table", wxPoint(0, 0), wxSize(900, 400));
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        table = new TablePanel(frame);
        table->Init(850);
        sizer->Add(table, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Show();
        frame->Layout();
        Pump();
    }
    ~TablePanelTest() override { CloseAllWindows(); }

    wxGrid* Grid() const { return table->GetGrid(); }

    // Sends the grid a made-up label event instead of moving the mouse. Row -1 marks a column
    // label, and ProcessWindowEvent runs the handlers before it returns, so a caller can check the
    // new order at once.
    void DoubleClickLabel(int col)
    {
        wxGridEvent event(Grid()->GetId(), wxEVT_GRID_LABEL_LEFT_DCLICK, Grid(), -1, col);
        Grid()->ProcessWindowEvent(event);
        Pump();
    }

    // Texts of one column from the top row down. The column is the grid's own index, not its place
    // on screen, so the result still means the same feature after a column has been moved.
    std::vector<std::string> Column(int col) const
    {
        std::vector<std::string> texts;
        for (int r = 0; r < Grid()->GetNumberRows(); ++r) {
            texts.push_back(Grid()->GetCellValue(r, col).utf8_string());
        }
        return texts;
    }

    // GetCellRenderer hands out a counted reference, which is given back here at once. The
    // returned pointer is therefore borrowed and good only while the grid still holds the
    // renderer, so use it before rows are changed. It is null if the cell has a renderer of
    // another type.
    ImageCellRender* RendererAt(int row) const
    {
        wxGridCellRenderer* r = Grid()->GetCellRenderer(row, 0);
        auto* image = dynamic_cast<ImageCellRender*>(r);
        r->DecRef();
        return image;
    }

    // Neither pointer is owned: the table is a child of the frame and goes with it when the
    // windows are closed.
    wxFrame* frame = nullptr;
    TablePanel* table = nullptr;
};

TEST_F(TablePanelTest, InitBuildsAnEmptyGridOfEighteenLabelledColumns)
{
    EXPECT_EQ(table->GetName(), "panel");
    // The mask needs both of its bits, 0x200000 and 0x080000, and leaves the other style bits
    // free.
    EXPECT_EQ(table->GetWindowStyleFlag() & 0x280000, 0x280000);
    ASSERT_NE(Grid(), nullptr);
    EXPECT_EQ(Grid()->GetName(), "grid");
    EXPECT_TRUE(Grid()->HasFlag(wxWANTS_CHARS));
    EXPECT_EQ(Grid()->GetNumberRows(), 0);
    ASSERT_EQ(Grid()->GetNumberCols(), 18);
    // The order matters to the tests below, which address columns by number: 1 is area, 2 peri, 3
    // AED, 15 sharpness and 17 cy.
    const std::vector<std::string> labels = {"Image", "area", "peri", "AED", "PED", "circularity", "MBRL", "MBRS",
        "MBRR", "MFDL", "MFDS", "MFDR", "extent", "box_ratio", "compactness", "sharpness", "cx", "cy"};
    for (int c = 0; c < 18; ++c) {
        EXPECT_EQ(Grid()->GetColLabelValue(c).utf8_string(), labels[c]) << c;
    }
    // 850 is the width the fixture gave to Init; -1 leaves the height without a limit.
    EXPECT_EQ(Grid()->GetMaxSize(), wxSize(850, -1));
    EXPECT_TRUE(Grid()->CanDragColMove());
    EXPECT_EQ(Grid()->GetSelectionMode(), wxGrid::wxGridSelectCells);
}

TEST_F(TablePanelTest, RowsShowEachParticlesPictureAndFeatures)
{
    table->AppendRows({});
    EXPECT_EQ(Grid()->GetNumberRows(), 0);
    EXPECT_TRUE(table->GetShown().empty());

    // Values picked for their texts: 12.345 and -0.005 have no exact binary form and are expected
    // to round away from zero, to 12.35 and -0.01, and a NaN must give a text too.
    auto a = MakeParticle(12.345, 1.0 / 3.0, 60, 40);
    a->AED = -0.005;
    a->cy = 1234567.891;
    a->sharpness = std::nan("");
    auto b = MakeParticle(7.0, 2.0, 24, 12);
    // The null in the middle takes no row, so b lands on row 1 and GetShown holds two particles.
    table->AppendRows({a, nullptr, b});
    ASSERT_EQ(Grid()->GetNumberRows(), 2);
    EXPECT_EQ(table->GetShown(), (std::vector<std::shared_ptr<Particle>>{a, b}));
    // A row is its picture's height plus 10: 40 gives 50 and 12 gives 22. The column needs at
    // least 60 + 10 = 70, but its label may ask for more, hence the looser check on the width.
    EXPECT_EQ(Grid()->GetRowSize(0), 50) << "a 60 x 40 picture";
    EXPECT_EQ(Grid()->GetRowSize(1), 22);
    EXPECT_GE(Grid()->GetColSize(0), 70) << "the widest picture and its margin";
    EXPECT_EQ(Grid()->GetCellValue(0, 1), "12.35");
    EXPECT_EQ(Grid()->GetCellValue(0, 2), "0.33");
    EXPECT_EQ(Grid()->GetCellValue(0, 3), "-0.01");
    EXPECT_EQ(Grid()->GetCellValue(0, 15), "nan");
    EXPECT_EQ(Grid()->GetCellValue(0, 17), "1234567.89");
    EXPECT_EQ(Grid()->GetCellValue(1, 1), "7.00");

    for (int r = 0; r < 2; ++r) {
        ImageCellRender* renderer = RendererAt(r);
        ASSERT_NE(renderer, nullptr);
        ASSERT_TRUE(renderer->GetBitmap().IsOk());
        EXPECT_EQ(renderer->GetBitmap().GetSize(), r == 0 ? wxSize(60, 40) : wxSize(24, 12));
    }
}

// The columns get the widths (and least widths) the grid's own sizing of every cell gives, for texts of
// many lengths and shapes, labels wider than the texts, pictures of several sizes, and patch rows added after.
TEST_F(TablePanelTest, ColumnsAreSizedAsTheGridSizesThemCellByCell)
{
    const double nan = std::nan("");
    const double inf = HUGE_VAL;
    // Each inner list is used twice, forwards for area and backwards for peri: {1.5, 2.25, 3.0}
    // gives the pairs 1.5/3.0, 2.25/2.25 and 3.0/1.5. So the longest text falls on different rows
    // in the two columns.
    const std::vector<std::vector<double>> areas_and_peris = {
        {1.5, 2.25, 3.0}, {-12345.678, 0.004, 99999999.99}, {nan, inf, -inf}, {111.11, 888.88, 7.77777}};
    std::vector<std::shared_ptr<Particle>> list;
    int w = 8;
    for (const auto& column : areas_and_peris) {
        for (std::size_t i = 0; i < column.size(); ++i) {
            auto p = MakeParticle(column[i], column[column.size() - 1 - i], w, 12);
            p->cx = 1e6 * static_cast<double>(i);
            p->sharpness = -0.5;
            list.push_back(p);
            // Twelve particles get pictures 8, 17, 26 and so on up to 107 pixels wide, so the last
            // one decides the picture column.
            w += 9;
        }
    }
    // The grid keeps a column's least width to itself.
    struct Access : wxGrid {
        using wxGrid::GetColMinimalWidth;
    };
    // The using declaration makes the protected member nameable, yet the pointer still has the
    // type of a wxGrid member, so it can be called on the plain grid without a cast.
    const auto least_width = &Access::GetColMinimalWidth;
    const auto widths = [&] {
        std::vector<std::pair<int, int>> sizes;
        for (int c = 0; c < Grid()->GetNumberCols(); ++c) {
            sizes.emplace_back(Grid()->GetColSize(c), (Grid()->*least_width)(c));
        }
        return sizes;
    };
    // Compares the sizes the table has set with those of the grid's own full measurement. The
    // table's sizes must be read first, because the measurement overwrites them. The grid keeps
    // the measured sizes afterwards, so the next append starts from them.
    const auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        const auto ours = widths();
        // The grid's sizing from scratch, not bounded below by the widths just set.
        for (int c = 0; c < Grid()->GetNumberCols(); ++c) {
            // The grid ignores a least width that is not above the acceptable minimum, hence the +
            // 1. It is lowered before the size is set, since the old least width could hold the
            // size up.
            Grid()->SetColMinimalWidth(c, Grid()->GetColMinimalAcceptableWidth() + 1);
            Grid()->SetColSize(c, Grid()->GetDefaultColSize());
        }
        // True also stores each measured width as the column's least width, so both halves of the
        // pairs are compared.
        Grid()->AutoSizeColumns(true);
        const auto grids = widths();
        for (int c = 0; c < Grid()->GetNumberCols(); ++c) {
            EXPECT_EQ(ours[c], grids[c]) << "column " << c << " " << Grid()->GetColLabelValue(c).utf8_string();
        }
    };
    table->AppendRows(list);
    check("particle rows");

    std::vector<std::shared_ptr<ImagePatch>> patches;
    // A short id and the largest 64-bit one, 20 digits long. The patches' 90 pixel pictures are
    // narrower than the 107 pixel one already there, so the picture column must not shrink to
    // them.
    for (const std::uint64_t id : {std::uint64_t{7}, std::uint64_t{18446744073709551615u}}) {
        auto patch = std::make_shared<ImagePatch>();
        patch->id = id;
        patch->image = cv::Mat(10, 90, CV_8UC1, cv::Scalar(60));
        patches.push_back(patch);
    }
    table->AppendPatches(patches);
    check("patch rows after them");

    // Everything in this row is short, so the widths must still be those the earlier, wider rows
    // need.
    table->AppendRows({MakeParticle(1.0)});
    check("one short row");
}

TEST_F(TablePanelTest, APictureThatCannotBeConvertedLeavesItsRowEmptyAndTheRowsGoOn)
{
    auto good = MakeParticle(1.0);
    auto deep = MakeParticle(2.0);
    // A 16-bit image is the one that cannot be converted; its id of 77 lets the log line be
    // matched exactly.
    deep->patch->image = cv::Mat(16, 20, CV_16UC1, cv::Scalar(1000));
    deep->patch->id = 77;
    auto none = MakeParticle(3.0);
    none->patch.reset();
    auto last = MakeParticle(4.0);
    kz::testing::LogCapture log;
    table->AppendRows({good, deep, none, last});
    ASSERT_EQ(Grid()->GetNumberRows(), 4);
    EXPECT_EQ(Column(1), (std::vector<std::string>{"1.00", "2.00", "3.00", "4.00"}));
    // All four rows carry an image renderer; for the deep image and the missing patch it holds a
    // bitmap that is not OK, and the row after them has its picture again.
    EXPECT_TRUE(RendererAt(0)->GetBitmap().IsOk());
    EXPECT_FALSE(RendererAt(1)->GetBitmap().IsOk());
    EXPECT_FALSE(RendererAt(2)->GetBitmap().IsOk());
    EXPECT_TRUE(RendererAt(3)->GetBitmap().IsOk());
    EXPECT_EQ(log.CountContaining("TablePanel: patch 77 of frame 0 shown without its picture"), 1);
}

TEST_F(TablePanelTest, TheRendererCentresItsPictureUnclippedOverTheCellBackground)
{
    wxImage picture(60, 40);
    picture.SetRGB(wxRect(0, 0, 60, 40), 10, 20, 30);
    ImageCellRender renderer{wxBitmap(picture)};
    ImageCellRender empty{wxBitmap()};
    // The row is there so that cell (0, 0) exists. The attribute fetched next is a counted
    // reference, given back after the last drawing.
    table->AppendRows({MakeParticle(1.0)});
    wxGridCellAttr* attr = Grid()->GetOrCreateCellAttr(0, 0);
    attr->SetBackgroundColour(wxColour(250, 240, 0));
    wxMemoryDC measure;
    // The best size is the picture plus 10 each way, 70 x 50, and the width or height of 100
    // passed in does not change it. Without a picture GetBestSize answers 30 x 30, while the
    // single height and width answer 10.
    EXPECT_EQ(renderer.GetBestSize(*Grid(), *attr, measure, 0, 0), wxSize(70, 50));
    EXPECT_EQ(renderer.GetBestHeight(*Grid(), *attr, measure, 0, 0, 100), 50);
    EXPECT_EQ(renderer.GetBestWidth(*Grid(), *attr, measure, 0, 0, 100), 70);
    EXPECT_EQ(empty.GetBestSize(*Grid(), *attr, measure, 0, 0), wxSize(30, 30));
    EXPECT_EQ(empty.GetBestHeight(*Grid(), *attr, measure, 0, 0, 100), 10);
    EXPECT_EQ(empty.GetBestWidth(*Grid(), *attr, measure, 0, 0, 100), 10);

    struct Case {
        wxRect cell;
        wxPoint corner; // where the picture's top-left pixel lands
    };
    // The corner is the cell's origin plus half the spare room, cut toward zero. For the cell 31 x
    // 21 at (40, 30), (31 - 60) / 2 is -14 and (21 - 40) / 2 is -9, which gives (26, 21); rounding
    // down would give (25, 20). The cell 101 x 81 tests the same for an odd positive rest: 41 / 2
    // is 20.
    for (const Case c : {Case{{10, 10, 100, 80}, {30, 30}}, Case{{10, 10, 70, 50}, {15, 15}},
             Case{{40, 30, 31, 21}, {26, 21}}, Case{{20, 20, 101, 81}, {40, 40}}}) {
        SCOPED_TRACE(::testing::Message() << c.cell.x << "," << c.cell.y << " " << c.cell.width << "x" << c.cell.height);
        // The canvas is cleared to white, a colour neither the picture nor the cell background
        // has, so a pixel left undrawn cannot pass for either.
        const wxImage shown = kz::testing::RenderOffscreen({160, 130}, [&](wxDC& dc) {
            dc.SetBackground(*wxWHITE_BRUSH);
            dc.Clear();
            renderer.Draw(*Grid(), *attr, dc, c.cell, 0, 0, false);
        });
        const auto at = [&](int x, int y) { return wxColour(shown.GetRed(x, y), shown.GetGreen(x, y), shown.GetBlue(x, y)); };
        // The first and last pixels of the picture, then the neighbours just outside, fix both its
        // place and its size at 60 x 40.
        EXPECT_EQ(at(c.corner.x, c.corner.y), wxColour(10, 20, 30));
        EXPECT_EQ(at(c.corner.x + 59, c.corner.y + 39), wxColour(10, 20, 30));
        EXPECT_NE(at(c.corner.x + 60, c.corner.y + 39), wxColour(10, 20, 30));
        EXPECT_NE(at(c.corner.x - 1, c.corner.y), wxColour(10, 20, 30));
        // Only the 31 pixel wide cell takes the other branch: its picture covers x from 26 to 85,
        // so the pixel at 39, just left of the cell, must show the picture.
        if (c.cell.width > 62) {
            EXPECT_EQ(at(c.cell.x + 1, c.cell.y + 1), wxColour(250, 240, 0)) << "the cell's background";
        } else {
            EXPECT_EQ(at(c.cell.x - 1, c.cell.y + c.cell.height / 2), wxColour(10, 20, 30)) << "spills over";
        }
    }
    attr->DecRef();

    // A clone shares the picture.
    wxGridCellRenderer* clone = renderer.Clone();
    auto* copy = dynamic_cast<ImageCellRender*>(clone);
    ASSERT_NE(copy, nullptr);
    // IsSameAs asks whether both bitmaps share one data block, which equal pixels alone would not
    // satisfy.
    EXPECT_TRUE(copy->GetBitmap().IsSameAs(renderer.GetBitmap()));
    clone->DecRef();
}

TEST_F(TablePanelTest, ALabelDoubleClickSortsByTheLabelsFeature)
{
    auto p1 = MakeParticle(3.0, 10.0);
    auto p2 = MakeParticle(1.0, 30.0);
    auto p3 = MakeParticle(2.0, 20.0);
    table->AppendRows({p1, p2, p3});
    // The steps build on each other: a repeated column flips the direction, a new one starts
    // ascending. Sorting by peri leaves the areas at 3, 2, 1 as the step before did, so there only
    // the sort column and direction show that it took place.
    struct Step {
        int col;
        std::vector<std::string> areas;
        int sortColumn;
        bool ascending;
    };
    const Step steps[] = {
        {1, {"1.00", "2.00", "3.00"}, 1, true},
        {1, {"3.00", "2.00", "1.00"}, 1, false},
        {2, {"3.00", "2.00", "1.00"}, 2, true}, // by peri: 10, 20, 30
        {0, {"3.00", "2.00", "1.00"}, 0, true}, // "Image" sorts nothing yet becomes the sort column
        {0, {"3.00", "2.00", "1.00"}, 0, false},
        {-1, {"3.00", "2.00", "1.00"}, 0, false}, // a row label
        {1, {"1.00", "2.00", "3.00"}, 1, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.col);
        DoubleClickLabel(s.col);
        EXPECT_EQ(Column(1), s.areas);
        EXPECT_EQ(table->GetSortColumn(), s.sortColumn);
        EXPECT_EQ(table->IsAscending(), s.ascending);
    }
    EXPECT_EQ(Column(2), (std::vector<std::string>{"30.00", "20.00", "10.00"}));

    // A moved column keeps its meaning: the label, not the place, names the feature.
    Grid()->SetColPos(2, 1);
    DoubleClickLabel(2);
    EXPECT_EQ(Column(2), (std::vector<std::string>{"10.00", "20.00", "30.00"}));

    // After Clear the rows are gone, and a sort shows the particles shown before.
    table->Clear();
    EXPECT_EQ(Grid()->GetNumberRows(), 0);
    // Clear empties the grid but not the shown list, and the sort below rebuilds the rows from
    // that list.
    EXPECT_EQ(table->GetShown().size(), 3u);
    DoubleClickLabel(1);
    EXPECT_EQ(Column(1), (std::vector<std::string>{"1.00", "2.00", "3.00"}));
}

TEST_F(TablePanelTest, RangesAndPositionsChooseFromTheStoredListInItsOrder)
{
    // Ids are 0 until particles are recorded: the choice goes by position in the stored list.
    std::vector<std::shared_ptr<Particle>> stored;
    // Two values lie just outside 2 to 5, and the NaN fails every comparison, so even the range
    // from minus to plus infinity leaves it out.
    for (const double area : {2.0, 1.9999, 5.0, 5.0001, 3.5, std::nan(""), 4.0}) {
        stored.push_back(MakeParticle(area));
    }
    table->SetData({}, stored);
    EXPECT_EQ(Grid()->GetNumberRows(), 0) << "storing shows nothing";
    const ParamTable params = [] {
        ParamTable t;
        FillParamTable(t);
        return t;
    }();

    struct Case {
        double min, max;
        std::vector<std::shared_ptr<Particle>> rows;
    };
    // Both bounds are included, as 3.5 to 3.5 still finds one particle. Rows keep the stored order
    // (2, 5, 3.5, 4), and swapped bounds choose nothing rather than being turned round.
    const Case cases[] = {
        {2.0, 5.0, {stored[0], stored[2], stored[4], stored[6]}},
        {5.0, 2.0, {}},
        {-INFINITY, INFINITY, {stored[0], stored[1], stored[2], stored[3], stored[4], stored[6]}},
        {3.5, 3.5, {stored[4]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.min << ".." << c.max);
        table->ShowRange(c.min, c.max, SelectGraphParam::Area, params);
        EXPECT_EQ(table->GetShown(), c.rows);
        EXPECT_EQ(Grid()->GetNumberRows(), static_cast<int>(c.rows.size()));
    }
    // The areas other than the NaN would fit 0 to 10, so the empty result comes from the unknown
    // parameter; it also replaces the row the last case left.
    table->ShowRange(0, 10, static_cast<SelectGraphParam>(99), params);
    EXPECT_TRUE(table->GetShown().empty()) << "a parameter not in the table";

    // Positions 3 and 1 come back as 1 and 3: the stored list sets the order, not the request. In
    // the next call the repeated 6 gives one row and 100, past the seven stored, is skipped.
    table->SetParticles({3, 1});
    EXPECT_EQ(table->GetShown(), (std::vector<std::shared_ptr<Particle>>{stored[1], stored[3]}));
    table->SetParticles({6, 6, 100, 0});
    EXPECT_EQ(table->GetShown(), (std::vector<std::shared_ptr<Particle>>{stored[0], stored[6]}));
}

TEST_F(TablePanelTest, PatchRowsCarryTheFull64BitId)
{
    table->AppendRows({MakeParticle(1.0)});
    auto patch = std::make_shared<ImagePatch>();
    // 2^40 + 5 is 1099511627781; cut to 32 bits it would read 5. The id must appear as a whole
    // number, without the two decimals of the features.
    patch->id = (std::uint64_t{1} << 40) + 5;
    patch->image = cv::Mat(30, 50, CV_8UC1, cv::Scalar(60));
    table->AppendPatches({patch, nullptr});
    ASSERT_EQ(Grid()->GetNumberRows(), 2);
    EXPECT_EQ(Grid()->GetCellValue(1, 1), "1099511627781");
    EXPECT_EQ(Grid()->GetCellValue(1, 2), "1099511627781");
    EXPECT_EQ(Grid()->GetRowSize(1), 40);
    EXPECT_EQ(table->GetShown().size(), 1u) << "patches are not particles shown";
}

TEST_F(TablePanelTest, Screenshot)
{
    std::vector<std::shared_ptr<Particle>> list;
    for (int i = 0; i < 8; ++i) {
        // The pictures grow from 20 x 12 to 62 x 40 and brighten from 40 to 180, which still fits
        // an unsigned char.
        auto p = MakeParticle(10.0 + i * 3.7, 20.0 - i, 20 + 6 * i, 12 + 4 * i, static_cast<unsigned char>(40 + 20 * i));
        p->AED = 2.0 + i * 0.31;
        p->cx = 100.0 * i;
        p->cy = 50.0 + i;
        list.push_back(p);
    }
    table->AppendRows(list);
    frame->Layout();
    // Gives the window time to paint before it is captured. Only the saving is checked, not the
    // pixels.
    PumpFor(200ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "table_panel").empty());
}

} // namespace
} // namespace kz::ui
