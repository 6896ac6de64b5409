#pragma once
// A value model of one controller register: an address and a value, plain or of a fixed width.
// The register commands take addresses and values directly; these objects are a building block
// of the controller library.
#include <cstdint>
#include <memory>

class TRegister {
public:
    TRegister() = default;
    TRegister(std::uint32_t address, std::uint32_t value) : m_address(address), m_value(value) {}
    // Built as a copy of another register of any width.
    TRegister(const TRegister& other) = default;
    TRegister& operator=(const TRegister& other) = default;
    virtual ~TRegister() = default;

    virtual void setAddress(std::uint32_t address);
    virtual std::uint32_t getAddress() const;
    virtual void setValue(std::uint32_t value);
    virtual std::uint32_t getValue() const;
    virtual int getBits() const;
    // Address and value decide; the width does not take part.
    virtual bool isEqual(const TRegister& other) const;
    virtual bool isNotEqual(const TRegister& other) const;
    virtual std::unique_ptr<TRegister> clone() const;

protected:
    std::uint32_t m_address = 0;
    std::uint32_t m_value = 0;
};

class T8BitsRegister : public TRegister {
public:
    T8BitsRegister() = default;
    T8BitsRegister(std::uint32_t address, std::uint32_t value) : TRegister(address, value & 0xFF) {}
    explicit T8BitsRegister(const TRegister& other) : TRegister(other) {}
    T8BitsRegister(const T8BitsRegister& other) = default;
    T8BitsRegister& operator=(const T8BitsRegister& other) = default;

    void setValue(std::uint32_t value) override;
    std::uint32_t getValue() const override;
    int getBits() const override;
    std::unique_ptr<TRegister> clone() const override;
};

class T32BitsRegister : public TRegister {
public:
    T32BitsRegister() = default;
    T32BitsRegister(std::uint32_t address, std::uint32_t value) : TRegister(address, value) {}
    explicit T32BitsRegister(const TRegister& other) : TRegister(other) {}
    T32BitsRegister(const T32BitsRegister& other) = default;
    T32BitsRegister& operator=(const T32BitsRegister& other) = default;

    int getBits() const override;
    std::unique_ptr<TRegister> clone() const override;
};
