#pragma once
// The line the window and the relay show once the whole server's budget of
// wrong pairing codes has run out (server/pairing.hpp): more wrong codes
// than two people mistyping make, so someone is guessing.

namespace rc::app {

inline constexpr const char* kGuessingNotice =
    "Muitos códigos errados: alguém na rede está tentando adivinhar o código de pareamento.";

}  // namespace rc::app
