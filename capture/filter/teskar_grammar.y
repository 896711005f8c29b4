/* Grammar of the Teskar filter language. */
%require "3.2"
%define api.prefix {teskar_}
%define api.pure full
%define api.token.prefix {TOK_}
%param {TeskarParse *p}
%expect 0

%code requires {
#include "filter/teskar_parse_internal.h"
}

%code provides {
typedef enum teskar_tokentype TeskarToken;
}

%code {
#include <stdlib.h>

/* The parser stack starts at 200 entries and doubles up to 10000; its
 * growth goes through the parse's allocator. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
#define YYSTACK_USE_ALLOCA 0
#define YYMALLOC(size) teskar_mem_alloc(p, (size))
#define YYFREE(ptr) teskar_mem_free(p, (ptr))

static int teskar_lex(TESKAR_STYPE *lval, TeskarParse *p) {
  return teskar_scanner_next(p, lval);
}

static void teskar_error(TeskarParse *p, const char *msg) {
  teskar_syntax_error(p, "%s", msg);
}

static TeskarExpr leaf(TeskarNode *node, TeskarQualifiers q) {
  TeskarExpr e = {node, q, 1};
  return e;
}

/* AND or OR of two sides; refuses a tree deeper than the walks allow. The
 * sides are released when no node is built. */
static int join(TeskarParse *p, int kind, TeskarExpr left, TeskarExpr right, TeskarExpr *out) {
  uint32_t depth = 1 + (left.depth > right.depth ? left.depth : right.depth);
  if (depth > TESKAR_MAX_TREE_DEPTH) {
    teskar_node_release(left.node);
    teskar_node_release(right.node);
    teskar_syntax_error(p, "memory exhausted");
    return -1;
  }
  out->node = teskar_node_new_join(p, kind, left.node, right.node);
  out->q = right.q;
  out->depth = depth;
  return out->node ? 0 : -1;
}

static void toggle_not(TeskarNode *node) {
  node->negated = !node->negated;
}

#define BUILT(e) do { if (!(e).node) YYABORT; } while (0)
}

%union {
  uint32_t num;
  const char *str;
  uint8_t *mac;
  TeskarQualifiers q;
  TeskarExpr e;
  struct { int protocol; uint32_t offset; uint32_t mask; } hb;
}

%token OUTER 258 INNER 259 DST 260 SRC 261 HOST 262 NET 263 MASK 264
%token PORT 265 PORTRANGE 266 PROTO 267
%token IP 270 SCTP 271 TCP 272 UDP 273 ICMP 274
%token <num> NUMBER 275
%token DIR 276 LINK 277 GEQ 278 LEQ 279 NEQ 280
%token <str> NAME 281
%token <mac> MAC 282
%token <str> IPV4 283 IPV6 284
%token IP6 285 VLAN 286 MPLS 287 GTP 288 L7PROTO 289 DEVICE 290 INTERFACE 291
%token <str> QUOTED 292
%token LOCAL 293 REMOTE 294 OR 295 AND 296

%type <e> expression term primary id idlist
%type <q> head hqual
%type <num> pname hdr dqual aqual relop number
%type <hb> hbytes

%destructor { teskar_node_release($$.node); } <e>
%destructor { teskar_mem_free(p, $$); } <mac>

%%

filter
  : %empty
  | expression { teskar_parse_set_root(p, $1.node); }
  ;

expression
  : term
  | expression and_op term { if (join(p, TESKAR_AND, $1, $3, &$$)) YYABORT; }
  | expression and_op id   { if (join(p, TESKAR_AND, $1, $3, &$$)) YYABORT; $$.q = $1.q; }
  | expression or_op term  { if (join(p, TESKAR_OR, $1, $3, &$$)) YYABORT; }
  | expression or_op id    { if (join(p, TESKAR_OR, $1, $3, &$$)) YYABORT; $$.q = $1.q; }
  ;

/* An id after "and"/"or" takes the qualifier set of the left side. */
and_op : AND { p->quals = $<e>0.q; } ;
or_op  : OR  { p->quals = $<e>0.q; } ;

term
  : primary
  | '!' term { $$ = $2; toggle_not($$.node); }
  ;

primary
  : head id            { $$ = $2; $$.q = $1; }
  | head LOCAL         { $$ = leaf(teskar_node_new_local_remote(p, $1, TESKAR_OP_LOCAL), $1); BUILT($$); }
  | head REMOTE        { $$ = leaf(teskar_node_new_local_remote(p, $1, TESKAR_OP_REMOTE), $1); BUILT($$); }
  | L7PROTO NAME       { $$ = leaf(teskar_node_new_l7_name(p, $2), teskar_undefined_qualifiers); BUILT($$); }
  | L7PROTO number     { $$ = leaf(teskar_node_new_l7_number(p, $2), teskar_undefined_qualifiers); BUILT($$); }
  | DEVICE number      { $$ = leaf(teskar_node_new_device(p, TESKAR_OP_DEVICE, $2), teskar_undefined_qualifiers); BUILT($$); }
  | DEVICE NAME        { $$ = leaf(teskar_node_new_device_name(p, TESKAR_OP_DEVICE, $2), teskar_undefined_qualifiers); BUILT($$); }
  | INTERFACE number   { $$ = leaf(teskar_node_new_device(p, TESKAR_OP_INTERFACE, $2), teskar_undefined_qualifiers); BUILT($$); }
  | INTERFACE NAME     { $$ = leaf(teskar_node_new_device_name(p, TESKAR_OP_INTERFACE, $2), teskar_undefined_qualifiers); BUILT($$); }
  | '(' expression ')' { $$ = $2; }
  | pname              { $$ = leaf(teskar_node_new_proto(p, (int)$1), teskar_undefined_qualifiers); BUILT($$); }
  | hbytes relop number {
      $$ = leaf(teskar_node_new_header_bytes(p, $1.protocol, $1.offset, $1.mask, (int)$2, $3),
                teskar_undefined_qualifiers);
      BUILT($$);
    }
  | VLAN               { $$ = leaf(teskar_node_new_vlan(p, 0, 0), teskar_undefined_qualifiers); BUILT($$); }
  | VLAN number        { $$ = leaf(teskar_node_new_vlan(p, 1, $2), teskar_undefined_qualifiers); BUILT($$); }
  | MPLS               { $$ = leaf(teskar_node_new_mpls(p, 0, 0), teskar_undefined_qualifiers); BUILT($$); }
  | MPLS number        { $$ = leaf(teskar_node_new_mpls(p, 1, $2), teskar_undefined_qualifiers); BUILT($$); }
  | GTP                { $$ = leaf(teskar_node_new_gtp(p), teskar_undefined_qualifiers); BUILT($$); }
  | NAME QUOTED        { $$ = leaf(teskar_node_new_custom(p, $1, $2), teskar_undefined_qualifiers); BUILT($$); }
  | NAME number        { $$ = leaf(teskar_node_new_custom_number(p, $1, $2), teskar_undefined_qualifiers); BUILT($$); }
  ;

/* A head needs a direction, an address kind or "proto"; the ids after it
 * are built with its qualifier set. */
head
  : hqual               { $$ = $1; p->quals = $$; }
  | pname hqual         { $$ = $2; $$.protocol = (uint8_t)$1; p->quals = $$; }
  | hdr hqual           { $$ = $2; $$.header = (uint8_t)$1; p->quals = $$; }
  | hdr pname hqual     { $$ = $3; $$.header = (uint8_t)$1; $$.protocol = (uint8_t)$2; p->quals = $$; }
  ;

hqual
  : dqual aqual { $$ = (TeskarQualifiers){0, 0, (uint8_t)$1, (uint8_t)$2}; }
  | dqual       { $$ = (TeskarQualifiers){0, 0, (uint8_t)$1, 0}; }
  | aqual       { $$ = (TeskarQualifiers){0, 0, 0, (uint8_t)$1}; }
  | PROTO       { $$ = (TeskarQualifiers){0, 0, 0, TESKAR_OP_PROTO}; }
  ;

hdr
  : OUTER { $$ = TESKAR_HEADER_OUTER; }
  | INNER { $$ = TESKAR_HEADER_INNER; }
  ;

pname
  : LINK { $$ = TESKAR_PROTO_LINK; }
  | IP   { $$ = TESKAR_PROTO_IP; }
  | SCTP { $$ = TESKAR_PROTO_SCTP; }
  | TCP  { $$ = TESKAR_PROTO_TCP; }
  | UDP  { $$ = TESKAR_PROTO_UDP; }
  | IP6  { $$ = TESKAR_PROTO_IP6; }
  | ICMP { $$ = TESKAR_PROTO_ICMP; }
  ;

dqual
  : SRC         { $$ = TESKAR_DIR_SRC; }
  | DST         { $$ = TESKAR_DIR_DST; }
  | SRC OR DST  { $$ = TESKAR_DIR_SRC_OR_DST; }
  | DST OR SRC  { $$ = TESKAR_DIR_SRC_OR_DST; }
  | SRC AND DST { $$ = TESKAR_DIR_SRC_AND_DST; }
  | DST AND SRC { $$ = TESKAR_DIR_SRC_AND_DST; }
  ;

aqual
  : HOST      { $$ = TESKAR_OP_HOST; }
  | NET       { $$ = TESKAR_OP_NET; }
  | PORT      { $$ = TESKAR_OP_PORT; }
  | PORTRANGE { $$ = TESKAR_OP_PORTRANGE; }
  ;

id
  : NAME {
      if (p->quals.address != TESKAR_OP_PORTRANGE)
        teskar_syntax_error(p, "'portrange' modifier expected with number ranges");
      $$ = leaf(teskar_node_new_portrange(p, p->quals, $1), p->quals); BUILT($$);
    }
  | IPV4 '/' number  { $$ = leaf(teskar_node_new_ipv4_length(p, p->quals, $1, $3), p->quals); BUILT($$); }
  | IPV4 MASK IPV4   { $$ = leaf(teskar_node_new_ipv4_mask(p, p->quals, $1, $3), p->quals); BUILT($$); }
  | IPV4             { $$ = leaf(teskar_node_new_ipv4_dotted(p, p->quals, $1), p->quals); BUILT($$); }
  | IPV6 '/' number  { $$ = leaf(teskar_node_new_ipv6(p, p->quals, $1, $3), p->quals); BUILT($$); }
  | IPV6             { $$ = leaf(teskar_node_new_ipv6(p, p->quals, $1, 128), p->quals); BUILT($$); }
  | MAC {
      TeskarNode *node = teskar_node_new_mac(p, p->quals, $1);
      teskar_mem_free(p, $1);
      $$ = leaf(node, p->quals); BUILT($$);
    }
  | NUMBER           { $$ = leaf(teskar_node_new_number(p, p->quals, $1), p->quals); BUILT($$); }
  | '!' id           { $$ = $2; toggle_not($$.node); }
  | '(' idlist ')'   { $$ = $2; }
  ;

idlist
  : id
  | idlist AND id { if (join(p, TESKAR_AND, $1, $3, &$$)) YYABORT; }
  | idlist OR id  { if (join(p, TESKAR_OR, $1, $3, &$$)) YYABORT; }
  ;

hbytes
  : pname '[' number ']'            { $$.protocol = (int)$1; $$.offset = $3; $$.mask = 255; }
  | pname '[' number ']' '&' number { $$.protocol = (int)$1; $$.offset = $3; $$.mask = $6; }
  ;

relop
  : '>' { $$ = TESKAR_CMP_GT; }
  | GEQ { $$ = TESKAR_CMP_GE; }
  | '=' { $$ = TESKAR_CMP_EQ; }
  | LEQ { $$ = TESKAR_CMP_LE; }
  | '<' { $$ = TESKAR_CMP_LT; }
  | NEQ { $$ = TESKAR_CMP_NE; }
  ;

number
  : NUMBER
  | '(' number ')' { $$ = $2; }
  ;
