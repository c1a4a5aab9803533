/*
 * Supplies the wording for prompts and rendered notes in seven languages. Each lookup turns the
 * language code into a row index through session_language and index_of, then reads its own
 * constant table. An unrecognized code falls back to English, so a lookup has no failure case. The
 * tables exist for the whole run, so the returned views and references stay valid. A new language
 * needs an enum value, a line in session_language and a row at the same position in each of the
 * five tables.
 */
#include "lumeth/backend/services/session_insights/labels.h"

#include <cstddef>

namespace lumeth::session_insights {
namespace {

// Uses the numeric value of the enum as a row number, so the enum and the tables must keep one
// order. There is no range check. For example, "ja" becomes Language::Ja, which is 2, and row 2 of
// kLanguageNames is "Japanese".
std::size_t index_of(std::string_view language_code) { return static_cast<std::size_t>(session_language(language_code)); }

// Columns in the order of Language: en, ko, ja, zh, fr, es, pt.
constexpr std::string_view kLanguageNames[] = {"English", "Korean", "Japanese", "Chinese",
                                               "French",  "Spanish", "Portuguese"};

// Values are matched to the struct's fields by position. A field added in the middle must be added
// at the same place in all seven rows, because later texts would otherwise shift into the wrong
// fields, and a row that is too short still compiles with an empty last label. The underscores and
// asterisks around some texts are Markdown emphasis and reach the note as written. The speaker
// labels are also used in the model prompt, so changing them changes what the model reads.
constexpr InsightNoteLabels kInsightLabels[] = {
    {"Session Insights", "Generated", "Evidence Strength", "Evidence Notes", "Assumptions", "Tensions", "Next Steps",
     "Pain Signals", "_No pain signals detected._", "Principle Candidate (Suggestion)", "When it applies", "Evidence",
     "*Status: Suggested - not saved as a Principle Note*", "No insight items were generated.",
     "Evidence quality is mixed across insight items.", "Most items rely on uncited or low-tier evidence.",
     "Some items are hypotheses without citations.", "User", "Coach", "message", "note", "memory"},
    {"세션 인사이트", "생성 시각", "근거 강도", "근거 메모", "가정", "긴장 지점", "다음 단계", "막힘 신호",
     "_뚜렷한 막힘 신호가 감지되지 않았습니다._", "원칙 후보 (제안)", "적용 시점", "근거",
     "*상태: 제안됨 - 아직 원칙 노트로 저장되지는 않았습니다*", "생성된 인사이트 항목이 없습니다.",
     "인사이트 항목 전반의 근거 품질이 혼합되어 있습니다.",
     "대부분의 항목이 인용이 없거나 낮은 등급의 근거에 의존합니다.", "일부 항목은 인용 없는 가설입니다.", "사용자",
     "코치", "메시지", "노트", "메모리"},
    {"セッションインサイト", "生成日時", "根拠の強さ", "根拠メモ", "前提", "緊張点", "次のステップ", "停滞シグナル",
     "_明確な停滞シグナルは見つかりませんでした。_", "原則候補（提案）", "適用場面", "根拠",
     "*状態: 提案 - まだ原則ノートとして保存されていません*", "生成されたインサイト項目はありません。",
     "インサイト項目全体で根拠の質にばらつきがあります。", "多くの項目が無引用または低ランクの根拠に依存しています。",
     "一部の項目は引用のない仮説です。", "ユーザー", "コーチ", "メッセージ", "ノート", "メモリ"},
    {"会话洞察", "生成时间", "证据强度", "证据备注", "假设", "张力", "下一步", "卡点信号", "_未检测到明显的卡点信号。_",
     "原则候选（建议）", "适用场景", "证据", "*状态：建议 - 尚未保存为原则笔记*", "未生成洞察条目。",
     "各洞察条目的证据质量参差不齐。", "大多数条目依赖未引用或较低等级的证据。", "部分条目是没有引用支撑的假设。",
     "用户", "教练", "消息", "笔记", "记忆"},
    {"Analyses de session", "Généré le", "Solidité des preuves", "Notes sur les preuves", "Hypothèses", "Tensions",
     "Prochaines étapes", "Signaux de friction", "_Aucun signal de friction net n\u2019a été détecté._",
     "Principe candidat (suggestion)", "Quand cela s\u2019applique", "Preuves",
     "*Statut : suggéré \u2014 pas encore enregistré comme note de principe*",
     "Aucun élément d\u2019analyse n\u2019a été généré.",
     "La qualité des preuves est mitigée selon les éléments d\u2019analyse.",
     "La plupart des éléments reposent sur des preuves faibles ou non citées.",
     "Certains éléments sont des hypothèses sans citations.", "Utilisateur", "Coach", "message", "note", "mémoire"},
    {"Perspectivas de la sesión", "Generado", "Fuerza de la evidencia", "Notas sobre la evidencia", "Suposiciones",
     "Tensiones", "Próximos pasos", "Señales de bloqueo", "_No se detectaron señales claras de bloqueo._",
     "Principio candidato (sugerencia)", "Cuándo aplica", "Evidencia",
     "*Estado: sugerido \u2014 todavía no se ha guardado como nota de principio*",
     "No se generaron elementos de insight.", "La calidad de la evidencia es mixta entre los elementos de insight.",
     "La mayoría de los elementos dependen de evidencia débil o sin citar.", "Algunos elementos son hipótesis sin citas.",
     "Usuario", "Coach", "mensaje", "nota", "memoria"},
    {"Percepções da sessão", "Gerado em", "Força da evidência", "Notas sobre a evidência", "Suposições", "Tensões",
     "Próximos passos", "Sinais de bloqueio", "_Nenhum sinal claro de bloqueio foi detectado._",
     "Princípio candidato (sugestão)", "Quando se aplica", "Evidência",
     "*Status: sugerido \u2014 ainda não salvo como nota de princípio*", "Nenhum item de insight foi gerado.",
     "A qualidade da evidência é mista entre os itens de insight.",
     "A maioria dos itens depende de evidência fraca ou sem citação.", "Alguns itens são hipóteses sem citações.",
     "Usuário", "Coach", "mensagem", "nota", "memória"},
};

// Holds the wording for one language: three levels and the noun that stands before them.
struct ConfidenceLabels {
    std::string_view high;
    std::string_view medium;
    std::string_view low;
    // Printed in front of the level after each insight item, as in "confidence: high".
    std::string_view word;
};
// Most source lines here hold two rows, so count rows and not lines when adding a language. The
// order is English and Korean, Japanese and Chinese, French and Spanish, then Portuguese.
constexpr ConfidenceLabels kConfidence[] = {
    {"high", "medium", "low", "confidence"}, {"높음", "보통", "낮음", "신뢰도"},
    {"高", "中", "低", "信頼度"},             {"高", "中", "低", "置信度"},
    {"élevée", "moyenne", "faible", "confiance"}, {"alta", "media", "baja", "confianza"},
    {"alta", "média", "baixa", "confiança"},
};

// A separate set for the session note. Some words, such as those for assumptions and tensions,
// also appear in kInsightLabels, and a change in one table does not carry over to the other.
// Values are positional here too.
constexpr SessionNoteLabels kSessionLabels[] = {
    {"Session", "Session Overview", "Topic", "Purpose", "Started", "Ended", "Synthesized Summary", "Insight Highlights",
     "Assumptions", "Tensions", "Next Steps", "Conversation Transcript", "Source Links", "User", "Coach"},
    {"세션", "세션 개요", "주제", "목적", "시작", "종료", "종합 요약", "인사이트 하이라이트", "가정", "긴장 지점",
     "다음 단계", "대화 기록", "출처 링크", "사용자", "코치"},
    {"セッション", "セッション概要", "トピック", "目的", "開始", "終了", "統合サマリー", "インサイト要点", "前提",
     "緊張点", "次のステップ", "会話記録", "ソースリンク", "ユーザー", "コーチ"},
    {"会话", "会话概览", "主题", "目的", "开始", "结束", "综合摘要", "洞察要点", "假设", "张力", "下一步", "对话记录",
     "来源链接", "用户", "教练"},
    {"Session", "Vue d\u2019ensemble de la session", "Sujet", "Objectif", "Début", "Fin", "Résumé synthétique",
     "Points clés des analyses", "Hypothèses", "Tensions", "Prochaines étapes", "Transcription de la conversation",
     "Liens sources", "Utilisateur", "Coach"},
    {"Sesión", "Resumen de la sesión", "Tema", "Propósito", "Inicio", "Fin", "Resumen sintetizado", "Hallazgos clave",
     "Suposiciones", "Tensiones", "Próximos pasos", "Transcripción de la conversación", "Enlaces fuente", "Usuario",
     "Coach"},
    {"Sessão", "Visão geral da sessão", "Tópico", "Objetivo", "Início", "Fim", "Resumo sintetizado",
     "Destaques dos insights", "Suposições", "Tensões", "Próximos passos", "Transcrição da conversa", "Links de origem",
     "Usuário", "Coach"},
};

// Four headings per language, in the same row order as the other tables.
constexpr SummaryHeadings kSummaryHeadings[] = {
    {"Key Points", "Decisions", "Open Questions", "References"},
    {"핵심 포인트", "결정", "열린 질문", "참고 자료"},
    {"重要ポイント", "決定事項", "未解決の問い", "参考資料"},
    {"关键要点", "决策", "开放问题", "参考资料"},
    {"Points clés", "Décisions", "Questions ouvertes", "Références"},
    {"Puntos clave", "Decisiones", "Preguntas abiertas", "Referencias"},
    {"Pontos principais", "Decisões", "Perguntas em aberto", "Referências"},
};

}  // namespace

// The match is exact and case-sensitive, so "KO", "ko-KR" and an empty code all end at English.
// English needs no test of its own because it is the fallback.
Language session_language(std::string_view code) {
    if (code == "ko") return Language::Ko;
    if (code == "ja") return Language::Ja;
    if (code == "zh") return Language::Zh;
    if (code == "fr") return Language::Fr;
    if (code == "es") return Language::Es;
    if (code == "pt") return Language::Pt;
    return Language::En;
}

// Gives the English name of the language, since it is placed in an English instruction. The code
// "ko" makes the system prompt ask for content in Korean.
std::string_view prompt_language_name(std::string_view language_code) { return kLanguageNames[index_of(language_code)]; }

// Hands out a reference into the table, so callers can hold it without copying the row.
const InsightNoteLabels& insight_note_labels(std::string_view language_code) {
    return kInsightLabels[index_of(language_code)];
}

// Picks the row by language and then the column by level: "fr" with "medium" gives "moyenne". The
// insights note uses it for the overall evidence strength as well as for single items, so both
// must use the same three words.
std::string_view confidence_label(std::string_view language_code, std::string_view confidence) {
    const ConfidenceLabels& labels = kConfidence[index_of(language_code)];
    if (confidence == "high") return labels.high;
    if (confidence == "medium") return labels.medium;
    if (confidence == "low") return labels.low;
    // Reached for any other value, including an empty one or "High" with a capital. This word is
    // the same in every language.
    return "unknown";
}

// Reads the same row as confidence_label, so the noun and the level agree in language.
std::string_view confidence_word(std::string_view language_code) { return kConfidence[index_of(language_code)].word; }

// render_session_note takes the label set itself rather than a language code, so its caller has to
// choose the row first.
const SessionNoteLabels& session_note_labels(std::string_view language_code) {
    return kSessionLabels[index_of(language_code)];
}

const SummaryHeadings& summary_headings(std::string_view language_code) {
    return kSummaryHeadings[index_of(language_code)];
}

}  // namespace lumeth::session_insights
