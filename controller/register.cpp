#include "controller/register.h"

void TRegister::setAddress(std::uint32_t address) { m_address = address; }
std::uint32_t TRegister::getAddress() const { return m_address; }
void TRegister::setValue(std::uint32_t value) { m_value = value; }
std::uint32_t TRegister::getValue() const { return m_value; }
int TRegister::getBits() const { return 0; }

// Reads the other register's stored value through its own getter, so a byte register copied
// from a wider one compares by what it holds.
bool TRegister::isEqual(const TRegister& other) const {
    return getAddress() == other.getAddress() && getValue() == other.getValue();
}
bool TRegister::isNotEqual(const TRegister& other) const { return !isEqual(other); }
std::unique_ptr<TRegister> TRegister::clone() const { return std::make_unique<TRegister>(*this); }

void T8BitsRegister::setValue(std::uint32_t value) { m_value = value & 0xFF; }
std::uint32_t T8BitsRegister::getValue() const { return m_value & 0xFF; }
int T8BitsRegister::getBits() const { return 8; }
std::unique_ptr<TRegister> T8BitsRegister::clone() const { return std::make_unique<T8BitsRegister>(*this); }

int T32BitsRegister::getBits() const { return 32; }
std::unique_ptr<TRegister> T32BitsRegister::clone() const { return std::make_unique<T32BitsRegister>(*this); }
