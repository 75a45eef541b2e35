// The transcription job: the installed recogniser models, the speech check and the
// recognition of one file with PocketSphinx.

#include <dirent.h>
#include <pocketsphinx.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "core/src/languages.h"
#include "speech/shim/internal.h"

namespace kv::speechshim {

namespace {

constexpr const char* kModelRoot = "/usr/share/pocketsphinx/model";
constexpr int kRate = kModelRate;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// One installed model: a folder NAME holding the acoustic model NAME/, the language
// model NAME.lm.bin and the dictionary cmudict-NAME.dict (or NAME.dict).
struct Model {
  std::string locale;  // BCP-47, "en-US" for the folder en-us
  std::string hmm, lm, dict;
};

std::string bcp47_of(const std::string& folder) {
  std::string out = folder;
  size_t dash = out.find_first_of("-_");
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (i == dash) out[i] = '-';
    else if (dash != std::string::npos && i > dash) out[i] = char(c >= 'a' && c <= 'z' ? c - 32 : c);
    else out[i] = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return out;
}

std::vector<Model> installed_models() {
  std::vector<Model> out;
  DIR* d = ::opendir(kModelRoot);
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string dir = std::string(kModelRoot) + "/" + n;
    Model m{bcp47_of(n), dir + "/" + n, dir + "/" + n + ".lm.bin", dir + "/cmudict-" + n + ".dict"};
    if (!exists(m.dict)) m.dict = dir + "/" + n + ".dict";
    if (exists(m.hmm + "/mdef") && exists(m.lm) && exists(m.dict)) out.push_back(std::move(m));
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// The installed model equivalent to a locale: the same code, else the same language.
const Model* equivalent(const std::vector<Model>& models, const std::string& locale) {
  for (const Model& m : models) {
    if (lower(m.locale) == lower(locale)) return &m;
  }
  for (const Model& m : models) {
    if (primary_subtag(m.locale) == primary_subtag(locale)) return &m;
  }
  return nullptr;
}

// The language the user's recordings are taken to be in: the first preferred language,
// as its installed model names it. Another language's model would only hear the sounds
// of its own words in them, so a language without a model stays the default (and the
// job says there is no model for it); "en-US" only when the user names no language.
std::string default_locale(const std::vector<Model>& models) {
  std::vector<std::string> preferred = preferred_languages();
  if (preferred.empty()) return "en-US";
  if (const Model* m = equivalent(models, preferred.front())) return m->locale;
  return preferred.front();
}

// A loaded recogniser. It counts the samples it was given over its life, since its word
// times run on from one utterance and one file to the next.
struct Decoder {
  ps_decoder_t* ps = nullptr;
  uint64_t samples = 0;
  int frate = 100;
  ~Decoder() {
    if (ps) ps_free(ps);
  }
};

// Recognisers kept loaded after a job, per model, until end_retention.
std::mutex g_retained_mu;
std::map<std::string, std::vector<std::unique_ptr<Decoder>>>& retained() {
  static auto* m = new std::map<std::string, std::vector<std::unique_ptr<Decoder>>>;
  return *m;
}

std::unique_ptr<Decoder> take_decoder(const Model& m) {
  {
    std::lock_guard lock(g_retained_mu);
    auto& idle = retained()[m.locale];
    if (!idle.empty()) {
      auto d = std::move(idle.back());
      idle.pop_back();
      return d;
    }
  }
  // The search is narrower than the library's defaults: no second flat-lexicon pass over
  // each utterance and at most 5,000 models alive per frame. On the library's recorded
  // test speech this makes fewer word errors than the defaults, in markedly less
  // processor time.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", m.hmm.c_str(), "-lm", m.lm.c_str(), "-dict",
                                 m.dict.c_str(), "-logfn", "/dev/null", "-fwdflat", "no", "-maxhmmpf", "5000",
                                 nullptr);
  if (!config) throw Failure{"failed", "couldn't configure the speech model for " + m.locale};
  auto d = std::make_unique<Decoder>();
  d->ps = ps_init(config);
  d->frate = cmd_ln_int32_r(config, "-frate");
  cmd_ln_free_r(config);
  if (!d->ps || d->frate <= 0) throw Failure{"failed", "couldn't load the speech model for " + m.locale};
  return d;
}

void give_decoder(const Model& m, std::unique_ptr<Decoder> d) {
  std::lock_guard lock(g_retained_mu);
  auto& idle = retained()[m.locale];
  if (idle.size() < 2) idle.push_back(std::move(d));
}

std::vector<int16_t> to_pcm(const std::vector<float>& samples) {
  std::vector<int16_t> pcm(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    float v = samples[i];
    if (!(v == v)) v = 0;  // NaN
    pcm[i] = int16_t(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
  }
  return pcm;
}

// How much of the start of a file sets the recogniser's cepstral mean, and the pieces in
// which audio is handed to it.
constexpr size_t kPrimeSamples = size_t(kRate) * 30;
constexpr size_t kPiece = 4096;

// Runs the start of the file, `audio`, through the decoder's front end and feature
// computation, without searching it, so that the recogniser starts the file with the
// cepstral mean of the file's own speech. Left alone, it hears the first utterances with
// the mean of the file before (or the model's) and learns the file's own only as it goes,
// mishearing words until it has.
void prime(Decoder& d, const std::vector<float>& audio) {
  fe_t* fe = ps_get_fe(d.ps);
  feat_t* feat = ps_get_feat(d.ps);
  if (audio.empty() || !fe || !feat) return;
  const size_t width = size_t(fe_get_output_size(fe));
  if (width == 0) return;
  constexpr int32 kRows = 256;
  std::vector<mfcc_t> cep(width * kRows);
  std::vector<mfcc_t*> rows(kRows);
  for (int32 i = 0; i < kRows; ++i) rows[size_t(i)] = cep.data() + size_t(i) * width;
  // The features made are thrown away; the buffer holds a call's worth and the window
  // the last call adds.
  mfcc_t*** features = feat_array_alloc(feat, kRows + feat_window_size(feat));
  if (!features) return;
  bool first = true;
  auto compute = [&](int32 count, bool last) {
    feat_s2mfc2feat_live(feat, rows.data(), &count, first, last, features);
    first = false;
  };
  std::vector<int16_t> pcm = to_pcm(audio);
  const int16* at = pcm.data();
  size_t left = pcm.size();
  if (fe_start_utt(fe) >= 0) {
    while (left > 0) {
      int32 count = kRows;
      size_t before = left;
      if (fe_process_frames(fe, &at, &left, rows.data(), &count, nullptr) < 0) break;
      if (count > 0) compute(count, false);
      if (count == 0 && left == before) break;
    }
    int32 count = 0;
    if (fe_end_utt(fe, rows[0], &count) < 0) count = 0;
    compute(std::clamp(count, 0, 1), true);
  }
  feat_array_free(features);
  // The front end counts these samples too: the recogniser's times run on past them.
  d.samples = add_samples(d.samples, pcm.size());
}

struct Word {
  std::string text;
  double start, end;
  std::optional<double> confidence;
};

struct Utterance {
  double start = 0, end = 0;
  std::vector<Word> words;
};

// One pass of audio through a decoder, cut into utterances at the pauses its
// voice-activity detection finds.
class Recognizer {
 public:
  explicit Recognizer(Decoder& d) : d_(d), base_(d.samples) {
    if (ps_start_utt(d_.ps) < 0) throw Failure{"failed", "couldn't start recognising"};
    open_ = true;
  }
  ~Recognizer() {
    if (open_) ps_end_utt(d_.ps);
  }

  void feed(const std::vector<float>& samples) {
    if (samples.empty()) return;
    pcm_ = to_pcm(samples);
    if (ps_process_raw(d_.ps, pcm_.data(), pcm_.size(), FALSE, FALSE) < 0) {
      throw Failure{"failed", "the recogniser refused the audio"};
    }
    d_.samples = add_samples(d_.samples, pcm_.size());
    bool in_speech = ps_get_in_speech(d_.ps) != 0;
    if (in_speech) speaking_ = true;
    if (!in_speech && speaking_) {
      end_utterance();
      if (ps_start_utt(d_.ps) < 0) throw Failure{"failed", "couldn't start recognising"};
      open_ = true;
      speaking_ = false;
    }
  }

  std::vector<Utterance> finish() {
    if (open_) end_utterance();
    return std::move(done_);
  }

 private:
  void end_utterance() {
    open_ = false;
    if (ps_end_utt(d_.ps) < 0) return;
    logmath_t* lmath = ps_get_logmath(d_.ps);
    const double frate = d_.frate;
    const double base = double(base_) / kRate * frate;  // frames given before this pass
    Utterance u;
    bool any = false;
    for (ps_seg_t* s = ps_seg_iter(d_.ps); s; s = ps_seg_next(s)) {
      int sf = 0, ef = 0;
      ps_seg_frames(s, &sf, &ef);
      double start = std::max(0.0, (sf - base) / frate), end = std::max(start, (ef + 1 - base) / frate);
      if (!any) u.start = start;
      u.start = std::min(u.start, start);
      u.end = any ? std::max(u.end, end) : end;
      any = true;
      std::string w = ps_seg_word(s) ? ps_seg_word(s) : "";
      // Sentence marks, silence and noise fillers are no words.
      if (w.empty() || w[0] == '<' || w[0] == '[' || w.starts_with("++")) continue;
      if (auto paren = w.find('('); paren != std::string::npos && paren > 0 && w.back() == ')') w.resize(paren);
      int32 ascr = 0, lscr = 0, lback = 0;
      double p = logmath_exp(lmath, ps_seg_prob(s, &ascr, &lscr, &lback));
      std::optional<double> conf;
      if (std::isfinite(p)) conf = std::clamp(p, 0.0, 1.0);
      u.words.push_back({" " + w, start, end, conf});
    }
    if (!u.words.empty()) done_.push_back(std::move(u));
  }

  Decoder& d_;
  uint64_t base_;
  bool open_ = false, speaking_ = false;
  std::vector<int16_t> pcm_;
  std::vector<Utterance> done_;
};

Reply encode(const Utterance& u) {
  Reply words = Reply::array();
  std::string text;
  for (const Word& w : u.words) {
    words.push_back(Reply::array({w.text, w.start, w.end, w.confidence ? Reply(*w.confidence) : Reply(nullptr)}));
    text += text.empty() ? w.text.substr(1) : w.text;
  }
  return Reply{{"start", u.start}, {"end", u.end}, {"text", text}, {"words", words}};
}

Reply run(const Request& req, Job& job) {
  std::vector<Model> models = installed_models();
  if (models.empty()) throw Failure{"unavailable", "speech transcription isn't available on this computer"};
  const Model* model = req.locale ? equivalent(models, *req.locale) : equivalent(models, default_locale(models));
  if (!model) {
    if (req.locale) throw Failure{"unavailable", "no speech model for " + *req.locale};
    // No model for the default: nothing can be downloaded here.
    std::string id = default_locale(models);
    if (!req.install_assets) throw Failure{"unavailable", "the speech model for " + id + " isn't installed"};
    throw Failure{"unavailable", "couldn't install the speech model for " + id + ": no speech models can be downloaded"};
  }
  std::unique_ptr<Source> src = open_source(req, &job);
  std::optional<double> duration = src->duration();
  if (req.speech_check_secs > 0) {
    if (auto r = speech_check(*src, req.speech_check_secs, job)) return *r;
    src = open_source(req, &job);
  }
  // Loaded once the file is known to hold speech.
  std::unique_ptr<Decoder> dec = take_decoder(*model);
  Converter conv(src->rate(), kRate);
  std::vector<Utterance> utterances;
  uint64_t frames = 0;
  bool ended = false;
  // The next stretch of audio for the recogniser; at the end, what the converter held.
  auto next = [&]() -> std::vector<float> {
    std::vector<float> buf = src->read();
    if (buf.empty()) {
      ended = true;
      return conv.convert(nullptr);
    }
    frames = add_samples(frames, buf.size());
    job.set_seconds(double(frames) / src->rate());
    return conv.convert(&buf);
  };
  std::vector<float> head;
  while (!ended && !job.cancelled() && head.size() < kPrimeSamples) {
    std::vector<float> more = next();
    head.insert(head.end(), more.begin(), more.end());
  }
  if (!job.cancelled()) prime(*dec, head);
  {
    Recognizer rec(*dec);
    // In pieces the size of a read, so that the pauses in it still end utterances.
    for (size_t at = 0; at < head.size() && !job.cancelled(); at += kPiece) {
      rec.feed(std::vector<float>(head.begin() + std::ptrdiff_t(at),
                                  head.begin() + std::ptrdiff_t(std::min(head.size(), at + kPiece))));
    }
    head = {};
    while (!ended && !job.cancelled()) rec.feed(next());
    utterances = rec.finish();
  }
  give_decoder(*model, std::move(dec));
  if (job.cancelled()) return failure("cancelled", "stopped");
  if (frames == 0) throw Failure{"no_audio", "the audio track is empty"};
  double seconds = double(frames) / src->rate();
  Reply results = Reply::array();
  for (const Utterance& u : utterances) results.push_back(encode(u));
  return Reply{{"ok", true},
               {"locale", model->locale},
               {"duration", duration.value_or(seconds)},
               {"audio_secs", seconds},
               {"results", results}};
}

}  // namespace

std::string no_speech_reason(float peak, uint64_t windows, uint64_t music) {
  if (peak < 0.003f) return "silence";
  if (music * 2 >= windows) return "music";
  return "sound";
}

std::string no_speech_message(double heard_secs, const std::string& reason) {
  double whole = std::round(std::clamp(heard_secs, 0.0, 9.0e18));
  return "no speech in the first " + std::to_string(int64_t(whole)) + " s (" + reason + ")";
}

Reply speech_info() {
  std::vector<Model> models = installed_models();
  Reply ids = Reply::array();
  for (const Model& m : models) ids.push_back(m.locale);
  Reply info{{"available", !models.empty()}, {"supported", ids}, {"installed", ids},
             {"default_locale", default_locale(models)}};
  if (models.empty()) info["reason"] = "speech transcription isn't available on this computer";
  return info;
}

Reply transcribe(const Request& request, Job& job) {
  try {
    return run(request, job);
  } catch (const Failure& f) {
    return failure(job.cancelled() ? "cancelled" : f.kind, f.message);
  } catch (const std::exception& e) {
    if (job.cancelled()) return failure("cancelled", "stopped");
    return failure("failed", e.what());
  }
}

void end_retention() {
  std::lock_guard lock(g_retained_mu);
  retained().clear();
}

}  // namespace kv::speechshim
