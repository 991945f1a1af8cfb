#include "langdetect/langdetect.h"

#include <array>

#include <gtest/gtest.h>

namespace pelto::langdetect {
namespace {

// Holds every name that kNames knows, so a language added there needs an entry here and a sentence
// below. The size is written out: dropping a name without lowering it leaves an empty view at the
// end, which New refuses.
constexpr std::array<std::string_view, 19> kChatLanguages = {
    "English", "Indonesian", "Chinese", "Japanese", "Korean",     "Spanish", "French",
    "German",  "Italian",    "Portuguese", "Russian", "Arabic", "Hindi",   "Thai",
    "Vietnamese", "Dutch",   "Turkish", "Polish",  "Malay"};

// Uses EXPECT because gtest's fatal ASSERT macros work only in functions that return void.
Detector ChatDetector() {
  auto d = Detector::New(kChatLanguages, 0.25);
  EXPECT_TRUE(d.has_value());
  return *d;
}

TEST(LanguageDetector, ClearSentencesInEveryLanguage) {
  struct Case {
    std::string_view language;
    std::string_view text;
  };
  // Chinese appears twice, in simplified and in traditional script, because CLD2 reports them as
  // different codes and both have to come back under the one name.
  const Case cases[] = {
      {"English", "The weather was lovely this morning, so we walked along the river before breakfast."},
      {"Indonesian", "Saya ingin memesan tiket kereta api ke Yogyakarta untuk hari Sabtu depan, apakah masih tersedia?"},
      {"Chinese", "我们明天早上去公园散步，然后在附近的餐厅吃午饭，你想一起去吗？"},
      {"Chinese", "我們明天早上去公園散步，然後在附近的餐廳吃午飯，你想一起去嗎？"},
      {"Japanese", "明日の朝は公園を散歩して、それから近くのレストランで昼ごはんを食べましょう。"},
      {"Korean", "내일 아침에 공원을 산책하고 근처 식당에서 점심을 먹을까요? 같이 가고 싶어요."},
      {"Spanish", "Mañana por la mañana vamos a caminar por el parque y después comeremos en un restaurante cercano."},
      {"French", "Demain matin, nous irons nous promener dans le parc, puis nous déjeunerons dans un restaurant voisin."},
      {"German", "Morgen früh gehen wir im Park spazieren und essen danach in einem Restaurant in der Nähe zu Mittag."},
      {"Italian", "Domani mattina andremo a passeggiare nel parco e poi pranzeremo in un ristorante qui vicino."},
      {"Portuguese", "Amanhã de manhã vamos passear no parque e depois almoçaremos num restaurante perto daqui."},
      {"Russian", "Завтра утром мы пойдём гулять в парк, а потом пообедаем в ресторане неподалёку."},
      {"Arabic", "غدا صباحا سنذهب للتنزه في الحديقة ثم نتناول الغداء في مطعم قريب من هنا."},
      {"Hindi", "कल सुबह हम पार्क में टहलने जाएंगे और फिर पास के एक रेस्टोरेंट में दोपहर का खाना खाएंगे।"},
      {"Thai", "พรุ่งนี้เช้าเราจะไปเดินเล่นที่สวนสาธารณะ แล้วไปกินข้าวกลางวันที่ร้านอาหารใกล้ๆ"},
      {"Vietnamese", "Sáng mai chúng ta sẽ đi dạo trong công viên, sau đó ăn trưa ở một nhà hàng gần đây."},
      {"Dutch", "Ik heb gisteren een nieuw boek gekocht en ik heb het al bijna helemaal uitgelezen, het is erg spannend."},
      {"Turkish", "Yarın sabah parkta yürüyüşe çıkacağız, sonra yakındaki bir restoranda öğle yemeği yiyeceğiz."},
      {"Polish", "Jutro rano pójdziemy na spacer do parku, a potem zjemy obiad w pobliskiej restauracji."},
      {"Malay", "Kerajaan negeri telah meluluskan peruntukan tambahan untuk membaiki jalan raya di kawasan luar bandar."},
  };
  Detector d = ChatDetector();
  for (const Case& c : cases) {
    auto got = d.Detect(c.text);
    // An empty optional must not be dereferenced below; going on to the next case lets one run
    // report every language that fails.
    if (!got) {
      ADD_FAILURE() << "no language for " << c.text;
      continue;
    }
    EXPECT_EQ(got->language, c.language) << c.text;
    // Detect already demands a lead of 0.25 over the runner-up or over 0, so a lower share cannot
    // get through. This check is slightly stricter, as it also refuses exactly 0.25.
    EXPECT_GT(got->confidence, 0.25) << c.text;
    EXPECT_LE(got->confidence, 1.0) << c.text;
  }
}

TEST(LanguageDetector, IndonesianAndMalayAreToldApart) {
  Detector d = ChatDetector();
  auto id = d.Detect("Saya tidak bisa datang besok karena harus mengantar ibu saya ke dokter, maaf ya.");
  auto ms = d.Detect("Kerajaan negeri telah meluluskan peruntukan tambahan untuk membaiki jalan raya di kawasan luar bandar.");
  // Fatal, since both results are dereferenced next.
  ASSERT_TRUE(id && ms);
  EXPECT_EQ(id->language, "Indonesian");
  EXPECT_EQ(ms->language, "Malay");
}

TEST(LanguageDetector, UnsureTextsGiveNone) {
  Detector d = ChatDetector();
  // The last text is not valid UTF-8, so it also takes the repair path in Run before CLD2 sees it.
  for (std::string_view text : {"ok", "hi there", "", "12345 67890", "\xff\xfe\xfd"}) {
    EXPECT_FALSE(d.Detect(text).has_value()) << text;
  }
}

TEST(LanguageDetector, OnlyTheListsLanguagesAreAnswered) {
  // A Swedish sentence is clear to the detector, but Swedish is not on the list.
  const std::string_view two[] = {"English", "German"};
  auto d = Detector::New(two, 0.25);
  ASSERT_TRUE(d.has_value());
  // CLD2 still judges among all its languages and the list filters only afterwards, so a short
  // list does not push a text onto its nearest entry. The English sentence below shows that the
  // same detector does answer.
  EXPECT_FALSE(
      d->Detect("Vi ska gå en promenad i parken i morgon bitti och sedan äta lunch på en restaurang i närheten.")
          .has_value());
  auto english = d->Detect("The weather was lovely this morning, so we walked along the river before breakfast.");
  ASSERT_TRUE(english.has_value());
  EXPECT_EQ(english->language, "English");
}

TEST(LanguageDetector, TwoCloseLanguagesGiveNone) {
  // Half English, half French: neither leads by a quarter.
  Detector d = ChatDetector();
  const std::string_view mixed =
      "The weather was lovely this morning, so we walked along the river before breakfast. "
      "Demain matin, nous irons nous promener dans le parc, puis nous déjeunerons dans un restaurant voisin.";
  auto candidates = d.Candidates(mixed);
  // Guards the two indexes used on the next line.
  ASSERT_GE(candidates.size(), 2u);
  // Proves that the distance rule alone is enough to refuse this text, whatever the reliability
  // flag says.
  EXPECT_LT(candidates[0].confidence - candidates[1].confidence, 0.25);
  EXPECT_FALSE(d.Detect(mixed).has_value());
}

TEST(LanguageDetector, UnknownNamesAreRefused) {
  // The valid name comes first, to show that one bad name later in the list still refuses all of
  // it.
  const std::string_view names[] = {"English", "Klingon"};
  auto d = Detector::New(names, 0.25);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "unknown language: Klingon");
}

}  // namespace
}  // namespace pelto::langdetect
