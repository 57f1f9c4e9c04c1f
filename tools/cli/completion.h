// Shell completion scripts for the tool, written from its own command table.
#pragma once

namespace kestrow::cli {

// `source <(kestrow --completion bash)`, or installed in share/bash-completion/completions.
void PrintBashCompletion();
// `source <(kestrow --completion zsh)`, or installed as _kestrow in share/zsh/site-functions.
void PrintZshCompletion();

}  // namespace kestrow::cli
