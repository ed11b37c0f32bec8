#pragma once
// The addresses the front ends show and the QR code carries. IPv6 literals
// are bracketed, as they must be inside a URL.

#include <cstdint>
#include <string>

namespace rc::app {

std::string urlHost(const std::string& host);                            // "[::1]" for "::1"
std::string controllerUrl(const std::string& host, std::uint16_t port);  // http://host:port/
// The address that opens the page paired: with a pairing code, in the
// fragment (http://host:port/#K7M2QP), so that it never travels in a request
// line, and the secret after it when given (#K7M2QP-<secret>: the QR code,
// "Copiar", "Abrir interface"); controllerUrl without a code.
std::string pairedControllerUrl(const std::string& host, std::uint16_t port, const std::string& pairingCode,
                                const std::string& pairingSecret = {});
std::string localGameAddress(std::uint16_t port);                        // ws://127.0.0.1:port/ws/game
std::string lanGameAddress(const std::string& host, std::uint16_t port); // ws://host:port/ws/game

}  // namespace rc::app
