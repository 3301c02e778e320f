// Figures for search across every archived conversation: an archive of 1,000 conversations of
// 200 messages (mostly Chinese sentences with English words and code identifiers, from a seeded
// generator), built by saves as the page makes them with upkeep between them as the archive's
// thread does; then Archive::search for queries of 1, 2, 3 and 6 Chinese characters, an English
// word's start and the most common character, median and p95 over many runs. The same corpus is
// written as JSON and bench/search-scan.mjs times the page's alternative on it, a plain
// JavaScript scan of every message for the same queries, shown beside each query with the ratio.
//   cmake --build build --target archive_search_bench && build/bench/archive_search_bench
//       [--keep FILE]
// --keep FILE leaves a copy of the archive it built at FILE once the run is over (the database
// file alone, copied after the archive is closed and its log written back into it): an archive of
// 1,000 conversations made by real saves, for bench/footprint --archive and bench/search-keys.mjs.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kSessions = 1000;
constexpr int kMessages = 200;
constexpr int kSessionsPerSave = 25;
constexpr int kRuns = 60;
constexpr int kScanRuns = 15;
constexpr std::size_t kLimit = 50;

struct Query {
  const char* shape;
  const char* text;
};

constexpr std::array<Query, 9> kQueries = {{
    {"1 Chinese character", "雨"},
    {"2 Chinese characters", "天气"},
    {"2 Chinese characters", "会议"},
    {"3 Chinese characters", "服务器"},
    {"6 Chinese characters", "接口响应超时"},
    {"an English word's start", "weath"},
    {"a short start of common words", "con"},
    {"English glued to Chinese", "build天气"},
    {"the most common character", "的"},
}};

// ---- The corpus ----
//
// Chat text with the statistics of real text: words drawn by Zipf's law (the n-th most common
// word n times rarer than the first) from a vocabulary of 30,000, most of them made of common
// Chinese characters (again by Zipf's law over their ranks), with words people write placed at
// ranks like theirs; English words and code identifiers among them; and a few sentences people
// repeat word for word. A query of a common word then finds it in about 1% of the messages.

// The 1,500 most used Chinese characters, most used first.
constexpr std::string_view kCharacters =
    "的一是不了在人有我他这个们中来上大为和国地到以说时要就出会可"
    "也你对生能而子那得于着下自之年过发后作里用道行所然家种事成方"
    "多经么去法学如都同现当没动面起看定天分还进好小部其些主样理心"
    "她本前开但因只从想实日军者意无力它与长把机十民第公此已工使情"
    "明性知全三又关点正业外将两高间由问很最重并物手应战向头文体政"
    "美相见被利什二等产或新己制身果加西斯月话合回特代内信表化老给"
    "世位次度门任常先海通教儿原东声提立及比员解水名真论处走义各入"
    "几口认条平系气题活尔更别打女变四神总何电数安少报才结反受目太"
    "量再感建务做接必场件计管期市直德资命山金指克许统区保至队形社"
    "便空决治展马科司五基眼书非则听白却界达光放强即像难且权思王象"
    "完设式色路记南品住告类求据程北边死张该交规万取拉格望觉术领共"
    "确传师观清今切院让识候带导争运笑飞风步改收根干造言联持组每济"
    "车亲极林服快办议往元英士证近失转夫令准布始怎呢存未远叫台单影"
    "具罗字爱击流备兵连调深商算质团集百需价花党华城石级整府离况亚"
    "请技际约示复病息究线似官火断精满支视消越器容照须九增研写称企"
    "八功吗包片史委乎查轻易早曾除农找装广显吧阿李标谈吃图念六引历"
    "首医局突专费号尽另周较注语仅考落青随选列武红响虽推势参希古众"
    "构房半节土投某案黑维革划敌致陈律足态护七兴派孩验责营星够章音"
    "跟志底站严巴例防族供效续施留讲型料终答紧黄绝奇察母京段依批群"
    "项故按河米围江织害斗双境客纪采举杀攻父苏密低朝友诉止细愿千值"
    "仍男钱破网热助倒育属坐帝限船脸职速刻乐否刚威毛状率甚独球般普"
    "怕弹校苦创假久错承印晚兰试股拿脑预谁益阳若哪微尼继送急血惊伤"
    "素药适波夜省初喜卫源食险待述陆习置居劳财环排福纳欢雷警获模充"
    "负云停木游龙树疑层冷洲冲射略范竟句室异激汉村哈策演简卡罪判担"
    "州静退既衣您宗积余痛检差富灵协角占配征修皮挥胜降阶审沉坚善妈"
    "刘读啊超免压银买皇养伊怀执副乱抗犯追帮宣佛岁航优怪香著田铁控"
    "税左右份穿艺背阵草脚概恶块顿敢守酒岛托央户烈洋哥索胡款靠评版"
    "宝座释景顾弟登货互付伯慢欧换闻危忙核暗姐介坏讨丽良序升监临亮"
    "露永呼味野架域沙掉括舰鱼杂误湾吉减编楚肯测败屋跑梦散温困剑渐"
    "封救贵枪缺楼县尚毫移娘朋画班智亦耳恩短掌恐遗固席松秘谢鲁遇康"
    "虑幸均销钟诗藏赶剧票损忽巨炮旧端探湖录叶春乡附吸予礼港雨呀板"
    "庭妇归睛饭额含顺输摇招婚脱补谓督毒油疗旅泽材灭逐莫笔亡鲜词圣"
    "择寻厂睡博勒烟授诺伦岸奥唐卖俄炸载洛健堂旁宫喝借君禁阴园谋宋"
    "避抓荣姑孙逃牙束跳顶玉镇雪午练迫爷篇肉嘴馆遍凡础洞卷坦牛宁纸"
    "诸训私庄祖丝翻暴森塔默握戏隐熟骨访弱蒙歌店鬼软典欲萨伙遭盘爸"
    "扩盖弄雄稳忘亿刺拥徒姆杨齐赛趣曲刀床迎冰虚玩析窗醒妻透购替塞"
    "努休虎扬途侵刑绿兄迅套贸毕唯谷轮库迹尤竞街促延震弃甲伟麻川申"
    "缓潜闪售灯针哲络抵朱埃抱鼓植纯夏忍页杰筑折郑贝尊吴秀混臣雅振"
    "染盛怒舞圆搞狂措姓残秋培迷诚宽宇猛摆梅毁伸摩盟末乃悲拍丁赵硬"
    "麦蒋操耶阻订彩抽赞魔纷沿喊违妹浪汇币丰蓝殊献桌啦瓦莱援译夺汽"
    "烧距裁偏符勇触课敬哭懂墙袭召罚侠厅拜巧侧韩冒债曼融惯享戴童犹"
    "乘挂奖绍厚纵障讯涉彻刊丈爆乌役描洗玛患妙镜唱烦签仙彼弗症仿倾"
    "牌陷鸟轰咱菜闭奋庆撤泪茶疾缘播朗杜奶季丹狗尾仪偷奔珠虫驻孔宜"
    "艾桥淡翼恨繁寒伴叹旦愈潮粮缩罢聚径恰挑袋灰捕徐珍幕映裂泰隔启"
    "尖忠累炎暂估泛荒偿横拒瑞忆孤鼻闹羊呆厉衡胞零穷舍码赫婆魂灾洪"
    "腿胆津俗辩胸晓劲贫仁偶辑邦恢赖圈摸仰润堆碰艇稍迟辆废净凶署壁"
    "御奉旋冬矿抬蛋晨伏吹鸡倍糊秦盾杯租骑乏隆诊奴摄丧污渡旗甘耐凭"
    "扎抢绪粗肩梁幻菲皆碎宙叔岩荡综爬荷悉蒂返井壮薄悄扫敏碍殖详迪"
    "矛霍允幅撒剩凯颗骂赏液番箱贴漫酸郎腰舒眉忧浮辛恋餐吓挺励辞艘"
    "键伍峰尺昨黎辈贯侦滑券崇扰宪绕趋慈乔阅汗枝拖墨胁插箭腊粉泥氏";

struct Ranked {
  const char* word;
  int rank;
};

// Chinese words of chat about work and code, at ranks among the 30,000 like their own.
constexpr std::array<Ranked, 64> kChineseWords = {{
    {"的", 1},     {"了", 2},        {"是", 3},      {"我", 4},      {"在", 5},       {"你", 6},
    {"有", 7},     {"这", 8},        {"个", 9},      {"不", 10},     {"一", 11},      {"就", 12},
    {"也", 13},    {"都", 14},       {"和", 15},     {"吗", 16},     {"吧", 17},      {"要", 18},
    {"会", 19},    {"可以", 20},     {"我们", 21},   {"没有", 22},   {"什么", 23},    {"一下", 24},
    {"这个", 25},  {"问题", 26},     {"现在", 27},   {"已经", 28},   {"因为", 29},    {"所以", 30},
    {"但是", 31},  {"如果", 32},     {"还是", 33},   {"需要", 34},   {"应该", 35},    {"时候", 36},
    {"知道", 37},  {"觉得", 38},     {"今天", 40},   {"明天", 45},   {"数据", 60},    {"文件", 70},
    {"代码", 80},  {"时间", 90},     {"接口", 120},  {"功能", 130},  {"用户", 140},   {"测试", 150},
    {"配置", 170}, {"版本", 190},    {"服务", 210},  {"修改", 230},  {"请求", 260},   {"返回", 290},
    {"错误", 350}, {"会议", 400},    {"报告", 500},  {"日志", 550},  {"数据库", 600}, {"部署", 650},
    {"天气", 700}, {"服务器", 1200}, {"下雨", 2500}, {"雨伞", 9000},
}};

// English words as they come up in Chinese chat about code, most common first.
constexpr std::array<const char*, 60> kEnglishWords = {
    "OK",       "API",      "bug",       "test",     "build",    "code",       "error",   "data",
    "the",      "request",  "user",      "config",   "server",   "cache",      "timeout", "retry",
    "deploy",   "token",    "session",   "query",    "index",    "update",     "version", "release",
    "branch",   "merge",    "commit",    "log",      "debug",    "fix",        "client",  "service",
    "module",   "function", "async",     "await",    "callback", "event",      "handler", "router",
    "database", "schema",   "migration", "payload",  "latency",  "throughput", "docker",  "linux",
    "Debian",   "python",   "rust",      "node",     "npm",      "git",        "review",  "weather",
    "thanks",   "meeting",  "report",    "pipeline",
};

// Identifiers quoted in chat, most common first.
constexpr std::array<const char*, 16> kIdentifiers = {
    "fetch_user_data()", "getUserById",     "parseConfig()",   "HttpClient",
    "retry_count",       "max_connections", "onSubmit",        "useEffect",
    "std::vector<int>",  "git rebase -i",   "npm install",     "SELECT * FROM users",
    "config.yaml",       "WeatherService",  "k8s/deploy.yaml", "build天气",
};

struct Stock {
  const char* sentence;
  double chance;  // in a message
};

// Sentences people write word for word, again and again.
constexpr std::array<Stock, 6> kStockSentences = {{
    {"接口响应超时了，帮忙看一下。", 0.002},
    {"明天天气怎么样？", 0.003},
    {"会议改到下午三点。", 0.003},
    {"服务器又挂了。", 0.002},
    {"今天下雨了，记得带伞。", 0.002},
    {"build天气模块的时候报错了。", 0.0005},
}};

constexpr int kVocabulary = 30000;

// Draws ranks 1..n by Zipf's law.
class Zipf {
 public:
  explicit Zipf(int n) {
    double total = 0;
    for (int rank = 1; rank <= n; ++rank) cumulative_.push_back(total += 1.0 / rank);
  }
  int draw(double uniform) const {
    const auto it =
        std::upper_bound(cumulative_.begin(), cumulative_.end(), uniform * cumulative_.back());
    return static_cast<int>(
        std::min<std::ptrdiff_t>(it - cumulative_.begin(), std::ssize(cumulative_) - 1));
  }

 private:
  std::vector<double> cumulative_;
};

class Corpus {
 public:
  explicit Corpus(unsigned seed)
      : random_(seed),
        words_(kVocabulary),
        english_(static_cast<int>(kEnglishWords.size())),
        identifiers_(static_cast<int>(kIdentifiers.size())) {
    const Zipf characters(static_cast<int>(kCharacters.size() / 3));
    for (const auto& known : kChineseWords) vocabulary_[known.rank - 1] = known.word;
    for (auto& word : vocabulary_) {
      if (!word.empty()) continue;
      // Mostly two characters; some one, three or four.
      const int length = std::array{1, 2, 2, 2, 2, 2, 2, 3, 3, 4}[pick(10)];
      for (int i = 0; i < length; ++i) {
        word += kCharacters.substr(static_cast<std::size_t>(characters.draw(uniform())) * 3, 3);
      }
    }
  }

  std::string message(bool user) {
    std::string text;
    const int sentences = user ? 1 + pick(3) : 2 + pick(6);
    for (int i = 0; i < sentences; ++i) text += sentence();
    for (const auto& stock : kStockSentences) {
      if (uniform() < stock.chance) text += stock.sentence;
    }
    return text;
  }

  std::string title(int session) {
    return vocabulary_[static_cast<std::size_t>(words_.draw(uniform()))] +
           vocabulary_[static_cast<std::size_t>(words_.draw(uniform()))] + " " +
           std::to_string(session);
  }

  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

 private:
  double uniform() { return static_cast<double>(random_()) / 4294967296.0; }

  std::string sentence() {
    std::string text;
    const int words = 4 + pick(13);
    for (int i = 0; i < words; ++i) {
      const int kind = pick(100);
      if (kind < 87) {
        text += vocabulary_[static_cast<std::size_t>(words_.draw(uniform()))];
      } else if (kind < 95) {
        text += std::string(" ") +
                kEnglishWords[static_cast<std::size_t>(english_.draw(uniform()))] + " ";
      } else if (kind < 97) {
        text += std::string(" `") +
                kIdentifiers[static_cast<std::size_t>(identifiers_.draw(uniform()))] + "` ";
      } else if (kind < 98) {
        text += std::to_string(pick(1000));
      } else {
        text += "，";
      }
    }
    return text + std::array{"。", "。", "。", "？", "！", "；"}[pick(6)];
  }

  std::mt19937 random_;
  Zipf words_, english_, identifiers_;
  std::vector<std::string> vocabulary_ = std::vector<std::string>(kVocabulary);
};

// Sessions were made in order; most were last saved in that order too, one in ten again lately.
std::string updated_at(Corpus& corpus, int session) {
  const int minute = corpus.pick(10) == 0 ? kSessions + corpus.pick(kSessions) : session;
  char text[40];
  std::snprintf(text, sizeof text, "2026-%02d-%02dT%02d:%02d:00.000Z", 1 + minute / 1440 / 28,
                1 + minute / 1440 % 28, minute / 60 % 24, minute % 60);
  return text;
}

pellix::SessionRecord session_of(Corpus& corpus, int number) {
  pellix::SessionRecord record{.id = "s-" + std::to_string(number),
                               .title = corpus.title(number),
                               .created_at = "2026-01-01T00:00:00.000Z",
                               .updated_at = updated_at(corpus, number),
                               .meta = "",
                               .messages = {}};
  for (int i = 0; i < kMessages; ++i) {
    const bool user = i % 2 == 0;
    const std::string content = corpus.message(user);
    const std::string role = user ? "user" : "assistant";
    record.messages.push_back({.role = role,
                               .content = content,
                               .json = json{{"role", role}, {"content", content}}.dump(),
                               .text_fields = true});
  }
  return record;
}

// The page's form of a session, for the scan.
void write_session(std::ofstream& out, const pellix::SessionRecord& record, bool first) {
  out << (first ? "" : ",\n") << "{\"id\":" << json(record.id).dump()
      << ",\"title\":" << json(record.title).dump()
      << ",\"updatedAt\":" << json(record.updated_at).dump() << ",\"messages\":[";
  for (std::size_t i = 0; i < record.messages.size(); ++i) {
    out << (i ? "," : "") << record.messages[i].json;
  }
  out << "]}";
}

struct Built {
  std::size_t messages = 0;
  std::size_t bytes = 0;  // of content
};

// Saves of 25 sessions, as a page might send after a long time away, with upkeep between them.
Built build(pellix::Archive& archive, const fs::path& corpus_file) {
  Corpus corpus(20260501);
  std::ofstream out(corpus_file);
  out << "{\"sessions\":[\n";
  Built built;
  for (int first = 0; first < kSessions; first += kSessionsPerSave) {
    pellix::SaveBatch batch{.sessions = {}, .working = std::nullopt, .aside = std::nullopt};
    for (int s = first; s < first + kSessionsPerSave; ++s) {
      batch.sessions.push_back(session_of(corpus, s));
      write_session(out, batch.sessions.back(), s == 0);
      for (const auto& m : batch.sessions.back().messages) built.bytes += m.content.size();
      built.messages += kMessages;
    }
    archive.save(batch);
    archive.upkeep(false);
  }
  // Upkeep goes on while the page is idle: the index is merged as far as it will go.
  for (int i = 0; i < 1000; ++i) archive.upkeep(false);
  out << "\n]}\n";
  return built;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

struct Figures {
  double median = 0, p95 = 0;
  std::size_t sessions = 0, hits = 0;
};

Figures searched(pellix::Archive& archive, const std::string& query) {
  std::vector<double> times;
  pellix::SearchResult result;
  for (int run = -3; run < kRuns; ++run) {
    const auto start = Clock::now();
    result = archive.search(query, kLimit);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (run >= 0) times.push_back(ms);
  }
  Figures figures{percentile(times, 0.5), percentile(times, 0.95), result.sessions.size(), 0};
  for (const auto& s : result.sessions) figures.hits += s.hits.size() + s.more;
  return figures;
}

// The scan's figures by query, from bench/search-scan.mjs: one JSON object a line.
std::map<std::string, Figures> scanned(const fs::path& corpus_file) {
  std::string command = std::string("node '") + PELLIX_BENCH_DIR + "/search-scan.mjs' '" +
                        corpus_file.string() + "' " + std::to_string(kScanRuns);
  for (const auto& q : kQueries) command += std::string(" '") + q.text + "'";
  std::map<std::string, Figures> figures;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return figures;
  char line[4096];
  while (fgets(line, sizeof line, pipe)) {
    const json row = json::parse(line, nullptr, false);
    if (!row.is_object()) continue;
    figures[row["query"]] = {row["median"], row["p95"], row["sessions"], row["hits"]};
  }
  pclose(pipe);
  return figures;
}

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() != ".json") bytes += entry.file_size();
  }
  return bytes;
}

// Builds the archive at `database` by saves and prints its search figures beside the scan's; the
// archive is closed on return.
void run(const fs::path& database, const fs::path& corpus_file) {
  pellix::Archive archive(database);
  const auto start = Clock::now();
  const Built built = build(archive, corpus_file);
  std::printf(
      "archive of %d conversations x %d messages (%zu in all, %.0f MiB of text) built in %.1f s "
      "(%.0f MiB with its index), in %s\n",
      kSessions, kMessages, built.messages, static_cast<double>(built.bytes) / (1 << 20),
      std::chrono::duration<double>(Clock::now() - start).count(),
      static_cast<double>(folder_bytes(database.parent_path())) / (1 << 20),
      database.parent_path().c_str());

  std::map<std::string, Figures> index;
  for (const auto& q : kQueries) index[q.text] = searched(archive, q.text);
  std::printf("scanning the same corpus in Node (%d runs of each query)...\n", kScanRuns);
  const auto scan = scanned(corpus_file);
  std::printf("Archive::search, %d conversations at most, %d runs of each, against the scan:\n",
              static_cast<int>(kLimit), kRuns);
  std::printf("  %-32s %-14s %9s %9s | %9s %9s | %7s %7s\n", "query", "", "median", "p95",
              "scan med", "scan p95", "ratio", "p95");
  for (const auto& q : kQueries) {
    const Figures& f = index[q.text];
    std::printf("  %-32s %-12s %7.2f ms %6.2f ms", q.shape, q.text, f.median, f.p95);
    const auto peer = scan.find(q.text);
    if (peer == scan.end()) {
      std::printf(" | (no scan: is node on the PATH?)\n");
      continue;
    }
    const Figures& p = peer->second;
    std::printf(" | %6.1f ms %6.1f ms | %6.0fx %6.0fx\n", p.median, p.p95, p.median / f.median,
                p.p95 / f.p95);
    std::printf("  %-32s hits: %zu in %zu of the conversations shown (the scan: %zu in %zu)\n", "",
                f.hits, f.sessions, p.hits, p.sessions);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> keep;
  if (argc == 3 && std::string_view(argv[1]) == "--keep") {
    keep = fs::absolute(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: archive_search_bench [--keep FILE]\n");
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "archive-search-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = pattern;
  const fs::path corpus_file = folder / "corpus.json";
  const fs::path database = folder / "conversations.sqlite3";
  try {
    run(database, corpus_file);
    if (keep) {
      // Closed by now: everything is in the database file, none of it left in the log.
      fs::create_directories(keep->parent_path());
      fs::copy_file(database, *keep, fs::copy_options::overwrite_existing);
      std::printf("the archive is kept at %s (%.0f MiB)\n", keep->c_str(),
                  static_cast<double>(fs::file_size(*keep)) / (1 << 20));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "archive_search_bench: %s\n", error.what());
    fs::remove_all(folder);
    return 1;
  }
  fs::remove_all(folder);
  return 0;
}
