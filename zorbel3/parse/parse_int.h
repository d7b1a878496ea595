// Declarations shared by the files of parse/ only: what the grammar's actions
// call inside parse/, the driver's syntax-only mode, and the callers through
// which the actions reach the statement builders (builder_calls.cc).
#pragma once

#include "zorbel3/parse/parse.h"

// Parses `sql` like zorbel3RunParser but runs none of the grammar's actions:
// only the language is recognised (syntax errors, illegal tokens, the stack
// and length limits, interrupts), no tree is built and no builder is called.
// A reduced statement sets parse->rc to ZORBEL_DONE and ends the parse.
// Returns the error count; *errorMessage as for zorbel3RunParser.
int parserRunSyntaxOnly(ParseContext* parse, const char* sql, char** errorMessage);

// The builders of builders.h as the grammar's actions call them: each reports
// the call to the builder-call hook when one is installed, then calls the
// builder of the same name (zorbel3<Name>) with the same arguments.
void parserCallBeginTransaction(ParseContext* parse, int kind);
void parserCallCommitTransaction(ParseContext* parse);
void parserCallRollbackTransaction(ParseContext* parse);
void parserCallSavepoint(ParseContext* parse, int operation, const Token* name);
void parserCallStartTable(ParseContext* parse, const Token* name1, const Token* name2, int isTemp,
                          int isView, int isVirtual, int noError);
void parserCallAddColumn(ParseContext* parse, const Token* name, const Token* type);
void parserCallAddNotNull(ParseContext* parse, int onError);
void parserCallAddDefaultValue(ParseContext* parse, Expr* expr, const char* start, const char* end);
void parserCallAddPrimaryKey(ParseContext* parse, ExprList* columns, int onError, int autoIncrement,
                             int sortOrder);
void parserCallAddCheckConstraint(ParseContext* parse, Expr* expr);
void parserCallAddCollateType(ParseContext* parse, const Token* name);
void parserCallCreateForeignKey(ParseContext* parse, ExprList* fromColumns, const Token* toTable,
                                ExprList* toColumns, int actions);
void parserCallDeferForeignKey(ParseContext* parse, int isDeferred);
void parserCallEndTable(ParseContext* parse, const Token* columnsEnd, const Token* end, int options,
                        Select* select);
void parserCallCreateView(ParseContext* parse, const Token* begin, const Token* name1,
                          const Token* name2, ExprList* columns, Select* select, int isTemp,
                          int noError);
void parserCallDropTable(ParseContext* parse, SrcList* name, int isView, int ifExists);
void parserCallCreateIndex(ParseContext* parse, const Token* name1, const Token* name2,
                           SrcList* table, ExprList* columns, int onError, const Token* start,
                           Expr* where, int sortOrder, int ifNotExists, int kind);
void parserCallDropIndex(ParseContext* parse, SrcList* name, int ifExists);
void parserCallReindex(ParseContext* parse, const Token* name1, const Token* name2);
void parserCallAttach(ParseContext* parse, Expr* file, Expr* schema, Expr* key);
void parserCallDetach(ParseContext* parse, Expr* schema);
void parserCallVacuum(ParseContext* parse, const Token* name);
void parserCallAlterRenameTable(ParseContext* parse, SrcList* table, const Token* newName);
void parserCallAlterBeginAddColumn(ParseContext* parse, SrcList* table);
void parserCallAlterFinishAddColumn(ParseContext* parse, const Token* definition);
void parserCallVtabBeginParse(ParseContext* parse, const Token* name1, const Token* name2,
                              const Token* module, int ifNotExists);
void parserCallVtabArgInit(ParseContext* parse);
void parserCallVtabArgExtend(ParseContext* parse, const Token* token);
void parserCallVtabFinishParse(ParseContext* parse, const Token* end);
[[nodiscard]] int parserCallSelect(ParseContext* parse, Select* select, SelectTarget* target);
void parserCallInsert(ParseContext* parse, SrcList* table, Select* select, IdList* columns,
                      int onError);
void parserCallUpdate(ParseContext* parse, SrcList* table, ExprList* setList, Expr* where,
                      int onError);
void parserCallDeleteFrom(ParseContext* parse, SrcList* table, Expr* where);
void parserCallBeginTrigger(ParseContext* parse, const Token* name1, const Token* name2, int timing,
                            int event, IdList* columns, SrcList* table, Expr* when, int isTemp,
                            int noError);
void parserCallFinishTrigger(ParseContext* parse, TriggerStep* steps, const Token* all);
void parserCallDropTrigger(ParseContext* parse, SrcList* name, int noError);
void parserCallPragma(ParseContext* parse, const Token* name1, const Token* name2,
                      const Token* value, int minus);
void parserCallAnalyze(ParseContext* parse, const Token* name1, const Token* name2);
