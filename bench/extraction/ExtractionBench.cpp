// Text extraction benchmark, each figure against a command-line baseline run in the same process
// on the same files:
//   - PDF text layers: pages per second of FileIngestionService::extractPDFText on a 300-page PDF
//     that groff makes from the machine's largest man pages, against `pdftotext` on that file;
//     the two texts are compared word by word first;
//   - recognition of a scanned PDF: the first 10 of those pages rendered at 300 dpi into a PDF of
//     images alone, read by extractPDFText, against the `tesseract` command run page by page on
//     the very page images the service recognises; both texts are scored against the pages'
//     text layer (word accuracy: 1 - word edit distance / words).
// Needs groff, man pages, poppler-utils (pdftotext, pdftoppm, pdfseparate, pdfunite) and
// tesseract-ocr. Usage: extraction_bench [work folder]   (default: a temporary folder, removed)

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extract/FileIngestionService.h"
#include "extract/OCRService.h"
#include "extract/PdfDocument.h"

extern char** environ;

using namespace mindloom;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTextPages = 300;
constexpr int kScannedPages = 10;

double secondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fastest of `rounds` runs of each, taken in turns, so that a spell of load from other work
// on the machine counts less and falls on both alike.
std::pair<double, double> bestOfInTurns(int rounds, const std::function<void()>& first,
                                        const std::function<void()>& second) {
  double bestFirst = 1e300, bestSecond = 1e300;
  for (int round = 0; round < rounds; ++round) {
    bestFirst = std::min(bestFirst, secondsOf(first));
    bestSecond = std::min(bestSecond, secondsOf(second));
  }
  return {bestFirst, bestSecond};
}

// Runs a command without a shell, standard output into `output`, standard error dropped.
int run(const std::vector<std::string>& arguments, const fs::path& output = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void require(bool condition, const std::string& what) {
  if (condition) return;
  std::printf("CHECK FAILED: %s\n", what.c_str());
  std::exit(1);
}

std::string readFile(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream stream(text);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// 1 - (word edit distance / reference words), at least 0.
double wordAccuracy(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
  std::vector<int> previous(hypothesis.size() + 1), current(hypothesis.size() + 1);
  for (std::size_t j = 0; j <= hypothesis.size(); ++j) previous[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    current[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= hypothesis.size(); ++j)
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1,
                             previous[j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
    std::swap(previous, current);
  }
  return std::max(0.0, 1.0 - static_cast<double>(previous[hypothesis.size()]) / reference.size());
}

// The largest man pages of section 1, each set by groff on its own (one it cannot set is left
// out), as many as fill `pages` pages, joined and cut to exactly that many pages.
fs::path manPagesPdf(const fs::path& folder, int pages) {
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator("/usr/share/man/man1"))
    if (entry.is_regular_file() && entry.path().extension() == ".gz") sources.push_back(entry.path());
  std::sort(sources.begin(), sources.end(), [](const fs::path& a, const fs::path& b) {
    return fs::file_size(a) != fs::file_size(b) ? fs::file_size(a) > fs::file_size(b) : a < b;
  });
  const fs::path parts = folder / "parts";
  fs::create_directories(parts);
  std::vector<std::string> unite = {"pdfunite"};
  int total = 0;
  for (std::size_t i = 0; i < sources.size() && total < pages; ++i) {
    const fs::path part = parts / ("man-" + std::to_string(i) + ".pdf");
    const std::string command =
        "zcat -- '" + sources[i].string() + "' | groff -mandoc -Tpdf > '" + part.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) continue;
    std::unique_ptr<extract::PdfDocument> document;
    try {
      document = extract::PdfDocument::load(part);
    } catch (const IngestionError&) {
      continue;
    }
    total += document->pageCount();
    unite.push_back(part.string());
    std::printf("  %s: %d pages\n", sources[i].filename().c_str(), document->pageCount());
  }
  require(total >= pages, "not enough man pages for " + std::to_string(pages) + " pages");
  const fs::path all = folder / "man-all.pdf";
  unite.push_back(all.string());
  require(run(unite) == 0, "pdfunite failed");

  std::vector<std::string> cut = {"pdfunite"};
  require(run({"pdfseparate", "-f", "1", "-l", std::to_string(pages), all.string(),
               (parts / "page-%d.pdf").string()}) == 0,
          "pdfseparate failed");
  for (int page = 1; page <= pages; ++page)
    cut.push_back((parts / ("page-" + std::to_string(page) + ".pdf")).string());
  const fs::path result = folder / ("man-" + std::to_string(pages) + ".pdf");
  cut.push_back(result.string());
  require(run(cut) == 0, "pdfunite failed");
  fs::remove_all(parts);
  fs::remove(all);
  return result;
}

// The first `pages` pages rendered at 300 dpi in grey by pdftoppm, each drawn over a page of the
// same size in a new PDF: text that is only an image, as a scanner makes it.
fs::path scannedPdf(const fs::path& source, const fs::path& folder, int pages) {
  const fs::path images = folder / "scan-images";
  fs::create_directories(images);
  require(run({"pdftoppm", "-r", "300", "-gray", "-png", "-f", "1", "-l", std::to_string(pages),
               source.string(), (images / "scan").string()}) == 0,
          "pdftoppm failed");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(images)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  require(static_cast<int>(files.size()) == pages, "pdftoppm made the wrong number of pages");

  const fs::path result = folder / "scanned.pdf";
  QPdfWriter writer(QString::fromStdString(result.string()));
  writer.setResolution(300);
  writer.setPageMargins(QMarginsF(0, 0, 0, 0));
  QPainter painter;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const QImage image(QString::fromStdString(files[i].string()));
    require(!image.isNull(), "cannot load " + files[i].string());
    writer.setPageSize(
        QPageSize(QSizeF(image.width() * 72.0 / 300, image.height() * 72.0 / 300), QPageSize::Point));
    if (i == 0)
      painter.begin(&writer);
    else
      writer.newPage();
    painter.drawImage(QRect(0, 0, image.width(), image.height()), image);
  }
  painter.end();
  fs::remove_all(images);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);  // QPdfWriter draws through the GUI module
  const bool temporary = argc < 2;
  const fs::path folder = temporary
                              ? fs::temp_directory_path() / ("extraction-bench-" + std::to_string(getpid()))
                              : fs::path(argv[1]);
  fs::create_directories(folder);

  OCRService recognizer;
  FileIngestionService service(recognizer);
  std::printf("machine: %u processor threads; recognition on up to %d Tesseract instances\n",
              std::thread::hardware_concurrency(), recognizer.concurrency());

  // ---- PDF text layers
  std::printf("man pages set by groff:\n");
  const fs::path manual = manPagesPdf(folder, kTextPages);
  const fs::path pdftotextOutput = folder / "pdftotext.txt";
  std::string ours;
  require(run({"pdftotext", manual.string(), pdftotextOutput.string()}) == 0, "pdftotext failed");
  ours = service.extractPDFText(manual);
  const std::vector<std::string> ourWords = wordsOf(ours), theirWords = wordsOf(readFile(pdftotextOutput));
  require(ourWords == theirWords, "the text layer differs from pdftotext's (" +
                                      std::to_string(ourWords.size()) + " words against " +
                                      std::to_string(theirWords.size()) + ")");
  const auto [oursSeconds, pdftotextSeconds] = bestOfInTurns(
      5, [&] { ours = service.extractPDFText(manual); },
      [&] {
        run({"pdftotext", manual.string(), pdftotextOutput.string()});
      });
  std::printf("\nPDF text layer, %d pages of man pages (%zu words, the same as pdftotext's):\n", kTextPages,
              ourWords.size());
  std::printf(
      "  extractPDFText %7.1f pages/s\n  pdftotext      %7.1f pages/s\n  ratio %.2f (target >= 0.8)\n",
      kTextPages / oursSeconds, kTextPages / pdftotextSeconds, pdftotextSeconds / oursSeconds);

  // ---- Recognition of a scanned PDF
  const fs::path scanned = scannedPdf(manual, folder, kScannedPages);
  const auto original = extract::PdfDocument::load(manual);
  const auto scan = extract::PdfDocument::load(scanned);
  require(scan->pageCount() == kScannedPages, "the scanned PDF did not open");
  require(scan->textLayer().empty(), "the scanned PDF has a text layer");
  std::vector<std::string> reference;
  for (int page = 0; page < kScannedPages; ++page) {
    const std::vector<std::string> words = wordsOf(original->pageText(page).value_or(""));
    reference.insert(reference.end(), words.begin(), words.end());
  }
  // The command reads the very images the service recognises, saved losslessly.
  std::vector<fs::path> pageImages;
  for (int page = 0; page < kScannedPages; ++page) {
    const extract::PixImage image = scan->renderForRecognition(page);
    require(image != nullptr, "a scanned page did not render");
    pageImages.push_back(folder / ("rendered-" + std::to_string(page) + ".png"));
    require(pixWrite(pageImages.back().c_str(), image.get(), IFF_PNG) == 0, "cannot write a rendered page");
  }
  std::string recognised;
  const double firstSeconds = secondsOf([&] { recognised = service.extractPDFText(scanned); });
  auto [recognitionSeconds, commandSeconds] = bestOfInTurns(
      2, [&] { recognised = service.extractPDFText(scanned); },
      [&] {
        for (const fs::path& image : pageImages)
          require(run({"tesseract", image.string(), (folder / image.stem()).string()}) == 0,
                  "tesseract failed");
      });
  recognitionSeconds = std::min(recognitionSeconds, firstSeconds);
  std::vector<std::string> commandWords;
  for (const fs::path& image : pageImages) {
    const std::vector<std::string> words = wordsOf(readFile(folder / (image.stem().string() + ".txt")));
    commandWords.insert(commandWords.end(), words.begin(), words.end());
  }
  const double ourAccuracy = wordAccuracy(reference, wordsOf(recognised));
  const double commandAccuracy = wordAccuracy(reference, commandWords);
  std::printf("\nRecognition of a scanned PDF, %d pages at 300 dpi (%zu words in their text layer):\n",
              kScannedPages, reference.size());
  std::printf(
      "  extractPDFText       %6.2f s (%.2f pages/s; first run, loading Tesseract, %.2f s), word accuracy "
      "%.4f\n",
      recognitionSeconds, kScannedPages / recognitionSeconds, firstSeconds, ourAccuracy);
  std::printf("  tesseract, per page  %6.2f s (%.2f pages/s), word accuracy %.4f\n", commandSeconds,
              kScannedPages / commandSeconds, commandAccuracy);
  std::printf("  speed-up %.2f (target >= 2), accuracy %s the command's\n",
              commandSeconds / recognitionSeconds, ourAccuracy >= commandAccuracy ? "at least" : "BELOW");

  if (temporary) fs::remove_all(folder);
  return 0;
}
