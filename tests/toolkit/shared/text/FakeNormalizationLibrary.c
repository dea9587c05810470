/* A stand-in for the optional native normalisation library. Each function marks its result so a
   test can tell which one ran: "[n]" whole text, "[s]" sentence, "[m<span>]" sentence with span.
   Custom rules replace a whole word by another. An input containing "RETURN_NULL" gives NULL. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_RULES 16
/* Static tables, so normalizers built over the same loaded copy share one set of rules. Entries
   below ruleTotal are in use and own their strings. */
static char* ruleFrom[MAX_RULES];
static char* ruleTo[MAX_RULES];
static unsigned ruleTotal = 0;

/* Copies the text after the prefix word by word, putting in the first rule that equals the whole
   word: with five to 5 and percent to %, "five percent" under "[s]" gives "[s]5 %". The caller
   releases the result through nemo_free_string. */
static char* mark(const char* prefix, const char* text) {
    if (strstr(text, "RETURN_NULL")) return NULL;
    size_t length = strlen(prefix) + strlen(text) + 1;
    for (unsigned i = 0; i < ruleTotal; ++i) length += strlen(ruleTo[i]) * 4;
    char* out = malloc(length + 1);
    strcpy(out, prefix);
    const char* word = text;
    while (*word) {
        /* Only a space ends a word. Two spaces in a row enclose an empty word, so the spacing is
           copied as it stands. */
        const char* end = strchr(word, ' ');
        size_t n = end ? (size_t)(end - word) : strlen(word);
        int replaced = 0;
        for (unsigned i = 0; i < ruleTotal; ++i)
            if (strlen(ruleFrom[i]) == n && strncmp(ruleFrom[i], word, n) == 0) {
                strcat(out, ruleTo[i]);
                replaced = 1;
                break;
            }
        if (!replaced) strncat(out, word, n);
        if (!end) break;
        strcat(out, " ");
        word = end + 1;
    }
    return out;
}

char* nemo_normalize(const char* text) { return mark("[n]", text); }
void nemo_free_string(char* text) { free(text); }

#ifndef ITN_NOVERSION
const char* nemo_version(void) { return "fake-itn 1.0"; }
#endif

#ifndef ITN_NOSENTENCE
char* nemo_normalize_sentence(const char* text) { return mark("[s]", text); }
char* nemo_normalize_sentence_with_max_span(const char* text, uint32_t span) {
    char prefix[32];
    snprintf(prefix, sizeof prefix, "[m%u]", span);
    return mark(prefix, text);
}
#endif

void nemo_add_rule(const char* from, const char* to) {
    /* A full table ignores the new rule without telling the caller. */
    if (ruleTotal == MAX_RULES) return;
    ruleFrom[ruleTotal] = strdup(from);
    ruleTo[ruleTotal] = strdup(to);
    ++ruleTotal;
}

int32_t nemo_remove_rule(const char* from) {
    for (unsigned i = 0; i < ruleTotal; ++i)
        if (strcmp(ruleFrom[i], from) == 0) {
            free(ruleFrom[i]);
            free(ruleTo[i]);
            /* The last rule fills the gap, so the order can change. The argument is not read after
               the free, which lets nemo_clear_rules pass ruleFrom[0] itself. */
            ruleFrom[i] = ruleFrom[ruleTotal - 1];
            ruleTo[i] = ruleTo[ruleTotal - 1];
            --ruleTotal;
            return 1;
        }
    return 0;
}

void nemo_clear_rules(void) {
    while (ruleTotal) nemo_remove_rule(ruleFrom[0]);
}

uint32_t nemo_rule_count(void) { return ruleTotal; }
